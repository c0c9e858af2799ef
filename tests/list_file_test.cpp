/*
 * Checks a temporary file of fixed-size records that are appended, flushed and then read back by
 * index. The list functions take no handle, so the tests share one list per process, and each
 * successful open is paired with a close before the next one. The directory comes from TMP, and
 * the cache and place settings are set before the list is opened. Besides the normal round trip,
 * the tests look at the bytes on disk, the file's mode and removal, and what is left after an open
 * or a write fails.
 */
#include "listfile/list_file.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include "base/settings.h"
#include "support/fixture.h"

namespace {

// The name must be shorter than the name field, as its terminator is copied too. Everything after
// the name is then zeroed, so none of the 0xAA filling is left there to be taken for a listed
// status.
list_record make_record(const std::string& name, uint64_t size) {
  list_record r;
  memset(&r, 0xAA, sizeof r);  // the store must not depend on the caller's padding
  memcpy(r.name, name.c_str(), name.size() + 1);
  set_record_size(r, size);
  memset(r.name + name.size(), 0, sizeof r.name - name.size());
  return r;
}

// Each index has a name of its own, so a record read from the wrong position cannot pass.
std::string name_of(uint32_t i) { return "dir/file-" + std::to_string(i) + ".txt"; }

TEST(ListFile, EmptyListHasNoRecordAndIsDeletedOnClose) {
  scratch_dir tmp;
  set_tmp(tmp.path);
  ASSERT_EQ(open_list(), 1);
  std::string path = list_file_path();
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(path.rfind(tmp.path + "/srv", 0), 0u) << path;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(list_record_count(), 0u);
  list_record r;
  EXPECT_EQ(read_record(0, &r), nullptr);
  close_list();
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_TRUE(entries_starting(tmp.path, "srv").empty());
}

TEST(ListFile, RecordsReadBackByIndexInAnyOrder) {
  scratch_dir tmp;
  set_tmp(tmp.path);
  ASSERT_EQ(open_list(), 1);
  const uint32_t n = 1000;  // several write and read-ahead blocks
  for (uint32_t i = 0; i < n; i++) ASSERT_EQ(append_record(make_record(name_of(i), i * 7919ull)), 1);
  EXPECT_EQ(list_record_count(), n);
  ASSERT_EQ(flush_list(), 1);
  list_record r;
  // Index n is one past the last record and gives null. The last record is then read first, before
  // any read in sequence.
  EXPECT_EQ(read_record(n, &r), nullptr);
  ASSERT_EQ(read_record(n - 1, &r), &r);
  EXPECT_STREQ(r.name, name_of(n - 1).c_str());
  // In order, backwards, and scattered: each read names its own record.
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < n; i++) order.push_back(i);
  // The test comes before the decrement, so the unsigned index still reaches 0 and the loop ends
  // there.
  for (uint32_t i = n; i-- > 0;) order.push_back(i);
  // 337 shares no factor with 1000, so the steps 0, 337, 674, 11 and so on visit each record
  // exactly once.
  for (uint32_t i = 0; i < n; i++) order.push_back((i * 337) % n);
  for (uint32_t i : order) {
    ASSERT_EQ(read_record(i, &r), &r);
    EXPECT_STREQ(r.name, name_of(i).c_str());
    EXPECT_EQ(record_size(r), i * 7919ull);
  }
  close_list();
}

TEST(ListFile, OnDiskLayoutIsLittleEndianSizeWordsThenName) {
  scratch_dir tmp;
  set_tmp(tmp.path);
  ASSERT_EQ(open_list(), 1);
  std::string path = list_file_path();
  ASSERT_EQ(append_record(make_record("a b.txt", 300)), 1);
  ASSERT_EQ(append_record(make_record("big", 0x123456789ull)), 1);
  ASSERT_EQ(flush_list(), 1);
  std::string bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 2 * RECORD_SIZE);
  // 300 is 0x12c, hence 2c 01. The explicit lengths keep the zero bytes, at which a plain literal
  // would end. In the second record, at 512, the low word 0x23456789 comes first and the high word
  // 1 after it.
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x2c\x01\x00\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(bytes.substr(8, 8), std::string("a b.txt\0", 8));
  EXPECT_EQ(bytes.substr(512, 8), std::string("\x89\x67\x45\x23\x01\x00\x00\x00", 8));
  EXPECT_EQ(bytes.substr(512 + 8, 4), std::string("big\0", 4));
  list_record r;
  ASSERT_EQ(read_record(1, &r), &r);
  EXPECT_EQ(record_size(r), 0x123456789ull);
  close_list();
}

// With the cache, a record keeps its file's status, birth time included,
// up to the longest path that leaves room for it; a place kept in its stead
// gives its four first fields as the status and no birth time, never the
// directory's fields after them.
TEST(ListFile, ListedStatusesAndPlacesReadBack) {
  scratch_dir tmp;
  set_tmp(tmp.path);
  use_cache = 1;
  struct stat st{};
  st.st_dev = 0x0803;
  st.st_ino = 77;
  // Seconds and nanoseconds are joined into one count of nanoseconds: 100 s and 5 ns read back as
  // 100'000'000'005.
  st.st_mtim = {100, 5};
  st.st_ctim = {200, 6};
  const size_t longest = NAME_SIZE - 1 - LISTED_STATUS_BYTES;
  struct layout_case {
    const char* what;
    size_t len;
    int placed;
    bool kept;
  };
  const layout_case cases[] = {
      {"short", 10, 0, true},   {"longest", longest, 0, true}, {"one longer", longest + 1, 0, false},
      {"placed", 10, 1, true},
  };
  for (const layout_case& c : cases) {
    SCOPED_TRACE(c.what);
    list_keeps_places = c.placed;
    ASSERT_EQ(open_list(), 1);
    list_record r = make_record(std::string(c.len, 'n'), 1);
    // The birth time 999 is put into the placed record as well; it must read back as unknown
    // there, since the place takes the status's room.
    put_listed_status(r.name, c.len, st, 999);
    listed_place place{0x0803, 77, 100'000'000'005, 200'000'000'006, 0x0803, 12345, PLACE_LINK};
    ASSERT_EQ(c.placed ? append_placed_record(r, place) : append_record(r), 1);
    ASSERT_EQ(flush_list(), 1);
    list_record back;
    ASSERT_EQ(read_record(0, &back), &back);
    listed_status got{};
    ASSERT_EQ(listed_status_of(back.name, &got), c.kept ? 1 : 0);
    if (c.kept) {
      EXPECT_EQ(got.dev, 0x0803u);
      EXPECT_EQ(got.ino, 77u);
      EXPECT_EQ(got.mtime, 100'000'000'005);
      EXPECT_EQ(got.ctime, 200'000'000'006);
      EXPECT_EQ(got.btime, c.placed ? BTIME_UNKNOWN : 999);
    }
    close_list();
  }
  // Both settings are global, so they are put back for the tests that follow in the same process.
  list_keeps_places = 0;
  use_cache = 0;
}

TEST(ListFile, DirectoryChoice) {
  scratch_dir tmp;
  struct tmp_case {
    const char* what;
    // An empty TMP is a case of its own, so removal needs a separate marker. Both must fall back
    // to /tmp.
    std::string tmp;  // value of TMP; "<unset>" to remove it
    std::string expected_prefix;
  };
  const std::vector<tmp_case> cases = {
      {"TMP set", tmp.path, tmp.path + "/srv"},
      {"TMP with a trailing slash", tmp.path + "/", tmp.path + "/srv"},
      {"TMP empty", "", "/tmp/srv"},
      {"TMP unset", "<unset>", "/tmp/srv"},
  };
  for (const tmp_case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.tmp == "<unset>") unsetenv("TMP");
    else setenv("TMP", c.tmp.c_str(), 1);
    ASSERT_EQ(open_list(), 1);
    std::string path = list_file_path();
    EXPECT_EQ(path.rfind(c.expected_prefix, 0), 0u) << path;
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    close_list();
    EXPECT_NE(access(path.c_str(), F_OK), 0);
  }
}

TEST(ListFile, UnusableDirectoryFailsWithItsLine) {
  scratch_dir tmp;
  write_file(tmp.at("plain"), "x");
  // The last directory adds 603 characters to the scratch path, in components of 200 each. After
  // each failure the path must be empty, and no close is called.
  const std::vector<std::string> dirs = {
      tmp.at("missing"),
      tmp.at("plain"),                                   // not a directory
      tmp.path + "/" + std::string(200, 'd') + "/" + std::string(200, 'e') + "/" + std::string(200, 'f'),
  };
  for (const std::string& dir : dirs) {
    SCOPED_TRACE(dir);
    set_tmp(dir);
    start_capture(2);
    int ok = open_list();
    EXPECT_EQ(stop_capture(2), "failed to create list file\n");
    EXPECT_EQ(ok, 0);
    EXPECT_STREQ(list_file_path(), "");
  }
}

// With the file size limit reached, the failed flush is reported and the
// file keeps only whole records.
TEST(ListFile, FailedFlushKeepsWholeRecordsOnly) {
  scratch_dir tmp;
  set_tmp(tmp.path);
  // Runs in the child process of EXPECT_EXIT, so the limit and the ignored signal do not reach
  // other tests. Each failed check has its own exit code, from 10 to 14, which tells which one it
  // was.
  auto fill_under_a_size_limit = [] {
    // By default SIGXFSZ would end the process; ignored, it lets the write fail with an error
    // instead.
    signal(SIGXFSZ, SIG_IGN);
    // The limit of 102500 bytes leaves room for 200 records of 512 and 100 bytes of the next, so a
    // partial record could be written. The file must end at 102400.
    rlimit lim = {RECORD_SIZE * 200 + 100, RECORD_SIZE * 200 + 100};
    setrlimit(RLIMIT_FSIZE, &lim);
    if (!open_list()) _exit(10);
    int failed_at = -1;
    for (uint32_t i = 0; i < 1000 && failed_at < 0; i++)
      if (!append_record(make_record(name_of(i), i))) failed_at = int(i);
    // The failure may show in an append or only in this last flush; if neither fails, the limit
    // went unreported.
    if (failed_at < 0 && flush_list()) _exit(11);
    struct stat st;
    stat(list_file_path(), &st);
    if (st.st_size != off_t(200 * RECORD_SIZE)) _exit(12);
    if (list_record_count() != 200) _exit(13);
    list_record r;
    if (!read_record(199, &r) || strcmp(r.name, name_of(199).c_str()) != 0) _exit(14);
    close_list();
    _exit(0);
  };
  EXPECT_EXIT(fill_under_a_size_limit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
