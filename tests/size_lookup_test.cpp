#include "sizes/size_lookup.h"
#include "sizes/batch_lookup.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace {

// The size found, or -1 when the path is not found.
long long found_size(const std::string& path) {
  uint64_t size = 12345;
  int found = get_file_size(path.c_str(), &size);
  EXPECT_TRUE(found == 0 || found == 1) << "lookup failed: " << strerror(errno);
  if (found != 1) {
    EXPECT_EQ(size, 12345u) << "size_out written for a path not found";
    return -1;
  }
  return (long long)size;
}


struct path_case {
  std::string path;
  long long size;  // -1: not found
};

class SizeLookup : public ::testing::Test {
 protected:
  scratch_dir tree;
  void SetUp() override {
    write_file(tree.at("a.txt"), std::string(300, 'a'));
    write_file(tree.at("empty"), "");
    make_dir(tree.at("sub"));
    write_file(tree.at("sub/inner"), "12345");
    symlink("a.txt", tree.at("link").c_str());
    symlink("sub", tree.at("dirlink").c_str());
    symlink("nothing", tree.at("dangling").c_str());
    symlink("loop", tree.at("loop").c_str());
    mkfifo(tree.at("fifo").c_str(), 0600);
  }
  std::vector<path_case> path_cases() const {
    return {
      {tree.at("a.txt"), 300},
      {tree.at("A.TXT"), -1},  // letter case is the file system's business
      {tree.at("empty"), 0},
      {tree.at("link"), 300},  // a link to a file counts, with the file's size
      {tree.at("sub"), -1},
      {tree.at("dirlink"), -1},
      {tree.at("dangling"), -1},
      {tree.at("loop"), -1},
      {tree.at("fifo"), -1},
      {"/dev/null", -1},
      {tree.at("."), -1},
      {tree.at(".."), -1},
      {tree.path + "/", -1},
      {tree.at("a.txt/"), -1},  // a name ending in '/' never names a file
      {tree.at("sub/"), -1},
      {"", -1},
      {tree.at("sub/inner"), 5},
      {tree.at("sub/./inner"), 5},
      {tree.path + "//sub/inner", 5},
      {tree.at("sub/../a.txt"), 300},
      {tree.at("dirlink/inner"), 5},
      {tree.at("sub/inner/x"), -1},  // a path through a file
      {tree.at("a.txt/."), -1},
      {tree.at("missing/x"), -1},
      {tree.at(std::string(300, 'n')), -1},  // a name longer than the file system allows
      {tree.at("a.txt "), -1},
    };
  }
};

TEST_F(SizeLookup, OnlyRegularFilesAreFound) {
  for (const path_case& c : path_cases()) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(found_size(c.path), c.size);
  }
}

// A batch large enough to be shared among threads gives, for every path,
// what looking it up alone gives.
TEST_F(SizeLookup, ABatchGivesEachPathItsOwnAnswer) {
  const std::vector<path_case> cases = path_cases();
  std::vector<lookup> batch;
  for (int round = 0; round < 60; round++)
    for (const path_case& c : cases) batch.push_back(lookup{c.path.c_str(), 7, 7, {}, {}, 0, 0});
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    set_lookup_threads(threads);
    uint64_t helped = lookups_by_helpers();
    // A small batch first, which the calling thread looks up alone; then
    // batches until a helper has had a share (the calling thread may
    // finish a batch before a helper wakes), each answer checked.
    look_up_batch(batch.data(), 300);
    EXPECT_EQ(lookups_by_helpers(), helped) << "a batch of 300 was shared";
    uint64_t before_big = lookups_by_helpers();
    for (int tries = 0; tries == 0 || (threads > 1 && tries < 100 && lookups_by_helpers() == before_big); tries++) {
      for (lookup& l : batch) l.found = 7;
      look_up_batch(batch.data(), uint32_t(batch.size()));
      for (size_t i = 0; i < batch.size(); i++) {
        const path_case& c = cases[i % cases.size()];
        SCOPED_TRACE(c.path);
        ASSERT_EQ(batch[i].found, c.size >= 0 ? 1 : 0);
        if (c.size >= 0) {
          ASSERT_EQ(batch[i].st.st_size, c.size);
        }
      }
    }
    lookups_stop();
    if (threads == 1) {
      EXPECT_EQ(lookups_by_helpers(), helped);
    } else {
      EXPECT_GT(lookups_by_helpers(), helped) << "no lookup was shared";
    }
  }
  set_lookup_threads(0);
}

// The directory identity a path's parent has, its links followed.
file_id dir_of(const std::string& path) {
  std::string dir = path.substr(0, path.rfind('/'));
  struct stat st;
  if (stat(dir.empty() ? "/" : dir.c_str(), &st) != 0) return {0, 0};
  return {uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

// With places, every path gets the answer it gets without them, its
// directory's identity and whether it is a link, whether its directory is
// the one kept from the lookups before (the same path twice, three times
// in a row) or not (interleaved), on one thread or shared among several.
TEST_F(SizeLookup, PlacesGiveTheSameAnswersAndTheirDirectories) {
  const std::vector<path_case> cases = path_cases();
  std::vector<size_t> order;  // indices into cases
  for (size_t i = 0; i < cases.size(); i++)
    for (int k = 0; k < 3; k++) order.push_back(i);
  for (int round = 0; round < 40; round++)
    for (size_t i = 0; i < cases.size(); i++) order.push_back((i * 7 + size_t(round)) % cases.size());
  set_lookup_places(1);
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    set_lookup_threads(threads);
    std::vector<lookup> batch;
    for (size_t i : order) batch.push_back(lookup{cases[i].path.c_str(), 7, 7, {}, {}, 7, 0});
    look_up_batch(batch.data(), uint32_t(batch.size()));
    for (size_t k = 0; k < batch.size(); k++) {
      const path_case& c = cases[order[k]];
      SCOPED_TRACE(c.path);
      ASSERT_EQ(batch[k].found, c.size >= 0 ? 1 : 0);
      if (c.size < 0) continue;
      EXPECT_EQ(batch[k].st.st_size, c.size);
      const file_id want = dir_of(c.path);
      EXPECT_TRUE(same_id(batch[k].dir, want));
      struct stat own;
      ASSERT_EQ(lstat(c.path.c_str(), &own), 0);
      EXPECT_EQ(batch[k].is_link, S_ISLNK(own.st_mode) ? 1 : 0);
    }
    lookups_stop();
  }
  set_lookup_places(0);
  set_lookup_threads(0);
}

TEST_F(SizeLookup, SocketIsNotAFile) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string path = tree.at("sock");
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(found_size(path), -1);
  close(fd);
}

// Every answer is the file system's at the moment of the lookup, whatever
// was looked up before in the same directory.
TEST_F(SizeLookup, ChangesAreSeenAtOnce) {
  EXPECT_EQ(found_size(tree.at("a.txt")), 300);
  EXPECT_EQ(found_size(tree.at("new")), -1);
  write_file(tree.at("new"), "new");
  write_file(tree.at("a.txt"), "grown beyond 300 bytes" + std::string(300, 'a'));
  EXPECT_EQ(found_size(tree.at("new")), 3);
  EXPECT_EQ(found_size(tree.at("a.txt")), 322);
  ASSERT_EQ(unlink(tree.at("new").c_str()), 0);
  EXPECT_EQ(found_size(tree.at("new")), -1);
  // A directory replaced by another of the same name.
  EXPECT_EQ(found_size(tree.at("sub/inner")), 5);
  ASSERT_EQ(rename(tree.at("sub").c_str(), tree.at("old").c_str()), 0);
  make_dir(tree.at("sub"));
  write_file(tree.at("sub/inner"), "1234567");
  EXPECT_EQ(found_size(tree.at("sub/inner")), 7);
}

TEST_F(SizeLookup, BareAndRelativeNames) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(tree.path.c_str()), 0);
  EXPECT_EQ(found_size("a.txt"), 300);
  EXPECT_EQ(found_size("sub/inner"), 5);
  EXPECT_EQ(found_size("./a.txt"), 300);
  EXPECT_EQ(found_size("empty"), 0);
  EXPECT_EQ(found_size("."), -1);
  ASSERT_EQ(chdir(old), 0);
}

TEST_F(SizeLookup, LongDirectoryAndNameParts) {
  // Parts longer than 255 bytes within one 503-byte line.
  std::string dir = tree.at(std::string(200, 'p'));
  make_dir(dir);
  dir += "/" + std::string(150, 'q');
  make_dir(dir);
  std::string file = dir + "/" + std::string(100, 'n');
  write_file(file, "long");
  ASSERT_LT(file.size(), 504u);
  EXPECT_EQ(found_size(file), 4);
}

// Permissions decide as the file system does: a directory that may be
// searched but not listed gives its files; one that may not be searched
// gives none. Run as an unprivileged user when the tests run as root.
void expect_as_unprivileged(const std::string& path, long long size) {
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        uint64_t got = 0;
        int found = get_file_size(path.c_str(), &got);
        _exit(found == (size >= 0 ? 1 : 0) && (size < 0 || got == uint64_t(size)) ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "")
      << path;
}

TEST_F(SizeLookup, PermissionsAreTheFileSystemsOwn) {
  chmod(tree.path.c_str(), 0755);
  chmod(tree.at("sub").c_str(), 0711);  // searched, not listed
  expect_as_unprivileged(tree.at("sub/inner"), 5);
  expect_as_unprivileged(tree.at("sub/missing"), -1);
  chmod(tree.at("sub").c_str(), 0700);  // not searched
  expect_as_unprivileged(tree.at("sub/inner"), -1);
  expect_as_unprivileged(tree.at("a.txt"), 300);
  chmod(tree.at("sub").c_str(), 0755);
}

// A lookup that fails for a reason other than the file's absence is told
// apart, with errno kept, so the caller does not drop the path unsaid.
TEST(SizeLookupFailure, OtherErrorsAreNotNotFound) {
  scratch_dir tree;
  write_file(tree.at("f"), "abc");
  struct error_case {
    int error;
    int result;
  };
  const std::vector<error_case> cases = {
      {EIO, -1}, {ENOMEM, -1}, {EOVERFLOW, -1}, {ENFILE, -1},
      {ENOENT, 0}, {ENOTDIR, 0}, {EACCES, 0}, {ELOOP, 0}, {ENAMETOOLONG, 0},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(strerror(c.error));
    const std::string path = tree.at("f");
    EXPECT_EXIT(
        {
          if (!fail_stat_calls(c.error)) _exit(2);
          uint64_t size = 777;
          errno = 0;
          int found = get_file_size(path.c_str(), &size);
          if (found != c.result || size != 777) _exit(3);
          if (found < 0 && errno != c.error) _exit(4);
          _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// A failed lookup keeps its own errno, whichever thread made it.
TEST(SizeLookupFailure, ErrorsOfABatchAreKeptPerPath) {
  scratch_dir tree;
  write_file(tree.at("f"), "abc");
  const std::string path = tree.at("f");
  EXPECT_EXIT(
      {
        set_lookup_threads(4);
        if (!fail_stat_calls(EIO)) _exit(2);
        // Failed lookups are quick: batches until a helper has had a share.
        const uint64_t before = lookups_by_helpers();
        for (int tries = 0; tries == 0 || (tries < 1000 && lookups_by_helpers() == before); tries++) {
          std::vector<lookup> batch(2000, lookup{path.c_str(), 7, 7, {}, {}, 0, 0});
          look_up_batch(batch.data(), uint32_t(batch.size()));
          for (const lookup& l : batch)
            if (l.found != -1 || l.error != EIO) _exit(3);
        }
        lookups_stop();
        _exit(lookups_by_helpers() > before ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
