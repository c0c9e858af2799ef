/*
 * Checks the CRC-32 routines against known values and each other, then the file checksum and file
 * comparison built on them. The file tests share a pattern: write files in a scratch directory,
 * call the check with a recorded size, and match its result along with the exact text caught from
 * descriptor 2. That text depends on the global verbose, so a test sets it before the call. The
 * failure codes describe the latest check, so they are read before the next one runs.
 */
#include "content/content.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <gtest/gtest.h>

#include "base/settings.h"
#include "base/shortfall.h"
#include "support/fixture.h"

namespace {

TEST(Crc32, KnownValues) {
  // The first argument is the checksum so far, so no bytes at all must give it back unchanged.
  // 0xCBF43926 is the standard check value of CRC-32 for these nine digits.
  EXPECT_EQ(crc32_update(0, "", 0), 0u);
  EXPECT_EQ(crc32_update(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32_bytewise(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32_update(0, "The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
}

TEST(Crc32, FastMethodAgreesWithTheByteTable) {
  std::string data = pattern(70000, 3);
  // The short lengths lie on and around multiples of 8 and 16, where a method taking several bytes
  // at a time passes over to its leftover bytes.
  for (size_t len : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 1000u, 49152u, 70000u}) {
    for (size_t offset : {0u, 1u, 3u}) {  // unaligned starts
      SCOPED_TRACE(std::to_string(len) + "@" + std::to_string(offset));
      const char* p = data.data() + offset;
      // Shortens the range by the offset so that it ends inside data: length 70000 at offset 3
      // gives 69997 bytes, up to the last one. A length no greater than the offset is kept, so
      // length 1 at offset 3 still checks one byte.
      size_t n = len - (len > offset ? offset : 0);
      uint32_t whole = crc32_update(0, p, n);
      EXPECT_EQ(whole, crc32_bytewise(0, p, n));
      // A checksum carried over a split must equal that of the whole. For n = 1 the first part is
      // empty, and for n = 70000 the second starts 23333 bytes in, at an odd offset.
      size_t half = n / 3;
      EXPECT_EQ(crc32_update(crc32_update(0, p, half), p + half, n - half), whole);
    }
  }
}

class Content : public ::testing::Test {
 protected:
  scratch_dir dir;
  // Reset on both sides of a test, since verbose is global and a test that sets it to 1 may end
  // early at a failed assertion.
  void SetUp() override { verbose = 0; }
  void TearDown() override { verbose = 0; }
  std::string file(const std::string& name, const std::string& contents) {
    write_file(dir.at(name), contents);
    return dir.at(name);
  }
};

TEST_F(Content, FileChecksum) {
  const size_t block = 8 * COMPARE_CHUNK;
  for (size_t size : {size_t(0), size_t(1), COMPARE_CHUNK, block - 1, block, block + 1, 3 * block + 17}) {
    SCOPED_TRACE(size);
    std::string data = pattern(size, unsigned(size));
    std::string path = file("f", data);
    EXPECT_EQ(file_crc32(path.c_str(), data.size()), crc32_bytewise(0, data.data(), data.size()));
  }
  start_capture(2);
  // A missing file gives 0, the same value as an empty one, and without verbose no line tells them
  // apart.
  EXPECT_EQ(file_crc32(dir.at("missing").c_str(), 10), 0u);
  EXPECT_EQ(stop_capture(2), "");
}

TEST_F(Content, VerboseChecksumLine) {
  verbose = 1;
  std::string a = file("nine", "123456789");
  std::string e = file("empty", "");
  start_capture(2);
  file_crc32(a.c_str(), 9);
  file_crc32(e.c_str(), 0);
  file_crc32(dir.at("missing").c_str(), 9);
  // The checksum is in decimal, right-aligned in ten columns: 0xCBF43926 is 3421780262 and fills
  // them, while 0 gets nine spaces before it. The missing file adds no line.
  EXPECT_EQ(stop_capture(2), "3421780262 " + a + "\n         0 " + e + "\n");
}

TEST_F(Content, Comparison) {
  const size_t C = COMPARE_CHUNK, B = 8 * COMPARE_CHUNK;
  struct compare_case {
    const char* what;
    std::string a, b;
    int identical;
  };
  std::string big = pattern(2 * B + 5, 1);
  // Takes the string by value, so big itself stays intact for the other cases; toggling the lowest
  // bit changes the byte whatever it was.
  auto flip = [](std::string s, size_t at) {
    s[at] = char(s[at] ^ 1);
    return s;
  };
  const std::vector<compare_case> cases = {
      {"empty", "", "", 1},
      {"one byte", "x", "x", 1},
      {"chunk - 1", pattern(C - 1, 2), pattern(C - 1, 2), 1},
      {"chunk", pattern(C, 2), pattern(C, 2), 1},
      {"chunk + 1", pattern(C + 1, 2), pattern(C + 1, 2), 1},
      {"two chunks", pattern(2 * C, 2), pattern(2 * C, 2), 1},
      {"read block", pattern(B, 2), pattern(B, 2), 1},
      {"two blocks and a bit", big, big, 1},
      {"first byte differs", flip(big, 0), big, 0},
      {"last byte differs", big, flip(big, big.size() - 1), 0},
      {"differs at a block edge", flip(big, B), big, 0},
      {"chunk against chunk + 1", pattern(C + 1, 2).substr(0, C), pattern(C + 1, 2), 0},
      {"longer first", pattern(C + 1, 2), pattern(C + 1, 2).substr(0, C), 0},
      {"block against block + 1", big.substr(0, B), big.substr(0, B + 1), 0},
      {"empty against one byte", "", "x", 0},
  };
  for (const compare_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string a = file("a", c.a), b = file("b", c.b);
    start_capture(2);
    // The recorded size is that of a, so where the lengths differ it is b that disagrees with it,
    // by being longer or shorter.
    EXPECT_EQ(compare_files(a.c_str(), b.c_str(), c.a.size()), c.identical);
    EXPECT_EQ(stop_capture(2), "");
  }
  std::string self = file("self", big);
  EXPECT_EQ(compare_files(self.c_str(), self.c_str(), big.size()), 1);
}

TEST_F(Content, ComparisonLines) {
  std::string a = file("a", "same"), b = file("b", "same"), c = file("c", "diff");
  std::string m = dir.at("missing");
  struct line_case {
    int verbose;
    std::string x, y;
    int result;
    std::string err;
  };
  // Two missing files still give a single "failed". All the contents are four bytes long, so
  // "same" and "diff" differ by their bytes and not by their length.
  const std::vector<line_case> cases = {
      {0, a, m, 0, "failed\n"},
      {0, m, a, 0, "failed\n"},
      {0, m, m, 0, "failed\n"},
      {0, a, b, 1, ""},
      {1, a, b, 1, "comparing " + a + " / " + b + " ... identical\n"},
      {1, a, c, 0, "comparing " + a + " / " + c + " ... differs\n"},
      {1, a, m, 0, "comparing " + a + " / " + m + " ... failed\n"},
  };
  for (const line_case& lc : cases) {
    SCOPED_TRACE(lc.err);
    verbose = lc.verbose;
    start_capture(2);
    EXPECT_EQ(compare_files(lc.x.c_str(), lc.y.c_str(), 4), lc.result);
    EXPECT_EQ(stop_capture(2), lc.err);
  }
}

// A FIFO put where a listed file was is refused instead of blocking.
TEST_F(Content, NonRegularFilesAreNotOpened) {
  std::string fifo = dir.at("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string a = file("a", "");
  // Nothing opens the FIFO for writing, so a plain blocking open for reading would hang the test
  // here.
  EXPECT_EQ(file_crc32(fifo.c_str(), 0), 0u);
  start_capture(2);
  EXPECT_EQ(compare_files(a.c_str(), fifo.c_str(), 0), 0);
  EXPECT_EQ(compare_files(dir.path.c_str(), a.c_str(), 0), 0);
  EXPECT_EQ(stop_capture(2), "failed\nfailed\n");
}

// A file is read up to the size recorded for it and no further: a file
// that has changed length since is "differs" without being read, and the
// checksum covers the recorded bytes only.
TEST_F(Content, NeverReadsPastTheRecordedSize) {
  const std::string data = pattern(3 * 8 * COMPARE_CHUNK + 5, 9);
  std::string a = file("a", data), b = file("b", data);
  struct size_case {
    uint64_t recorded;
    int identical;
  };
  const std::vector<size_case> cases = {
      {data.size(), 1}, {data.size() - 1, 0}, {data.size() + 1, 0}, {1, 0}, {0, 0},
  };
  verbose = 1;
  for (const size_case& sc : cases) {
    SCOPED_TRACE(sc.recorded);
    // With a recorded size one past the end, the checksum covers the bytes there are; with 1 or 0
    // recorded, just that many.
    size_t n = size_t(std::min<uint64_t>(sc.recorded, data.size()));
    start_capture(2);
    EXPECT_EQ(file_crc32(a.c_str(), sc.recorded), crc32_bytewise(0, data.data(), n));
    EXPECT_EQ(compare_files(a.c_str(), b.c_str(), sc.recorded), sc.identical);
    std::string err = stop_capture(2);
    // The capture also holds the checksum's own line, so the verdict is searched for instead of
    // matching the whole text.
    EXPECT_NE(err.find(sc.identical ? " ... identical\n" : " ... differs\n"), std::string::npos) << err;
  }
}

// Bytes this process has read so far, as the kernel counts them.
uint64_t bytes_read_so_far() {
  std::string io = read_file("/proc/self/io");
  size_t at = io.find("rchar: ");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// Files that report a size of 0 but have contents (/proc) are empty: opened,
// never read. Reading pagemap would take gigabytes per pass.
TEST_F(Content, SizeZeroFilesAreNotRead) {
  const char* pagemap = "/proc/self/pagemap";
  const char* status = "/proc/self/status";
  uint64_t before = bytes_read_so_far();
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(file_crc32(pagemap, 0), 0u);
    EXPECT_EQ(compare_files(pagemap, pagemap, 0), 1);
    // Two files with different contents count as identical here, because with a size of 0 there is
    // nothing to compare.
    EXPECT_EQ(compare_files(status, pagemap, 0), 1);
  }
  EXPECT_LT(bytes_read_so_far() - before, 4096u);  // the read of /proc/self/io itself
}

// A file's own failure is kept for the caller as an errno, per file of
// the check; a file that opens and reads has none.
TEST_F(Content, OwnFailuresAreKeptPerFile) {
  std::string a = file("a", "abc"), m = dir.at("missing"), fifo = dir.at("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct failure_case {
    std::string x, y;
    int failure_x, failure_y;
  };
  // EINVAL stands for something that exists but is not a regular file. The last case shows that
  // the second file is tried even after the first has failed.
  const std::vector<failure_case> cases = {
      {a, a, 0, 0},          {a, m, 0, ENOENT},      {m, a, ENOENT, 0},
      {fifo, a, EINVAL, 0},  {a, dir.path, 0, EINVAL}, {m + "/x", m, ENOENT, ENOENT},
  };
  start_capture(2);
  for (const failure_case& fc : cases) {
    SCOPED_TRACE(fc.x + " / " + fc.y);
    file_crc32(fc.x.c_str(), 3);
    // The checksum's failure is in slot 0, and the comparison then sets both slots. Every check
    // must clear old values: after the case {a, m} slot 1 holds ENOENT, yet {m, a} expects 0
    // there.
    EXPECT_EQ(content_failure(0), fc.failure_x);
    compare_files(fc.x.c_str(), fc.y.c_str(), 3);
    EXPECT_EQ(content_failure(0), fc.failure_x);
    EXPECT_EQ(content_failure(1), fc.failure_y);
  }
  stop_capture(2);
}

// Out of descriptors, a check fails as the program's own shortfall: the
// line names the file and the reason, no "failed" is written, no failure
// is kept for the file, and the run is marked incomplete. Without -v the
// line is written once; under -v each trace line ends with it.
TEST_F(Content, OwnShortageOfDescriptorsIsAShortfallNotAFailure) {
  std::string a = file("a", "abc"), b = file("b", "abc");
  // Called only inside the EXPECT_EXIT statements, which run in a child process, so the test
  // process keeps its own descriptors.
  auto exhaust_descriptors = [] {
    while (dup(0) >= 0) {
    }
  };
  const std::string line = "cannot open " + a + ": Too many open files\n";
  // The explicit Matcher asks for the child's whole error output to equal the line. A bare string
  // would be taken as a regular expression found anywhere in it, and a line written twice would
  // pass.
  EXPECT_EXIT(
      {
        exhaust_descriptors();
        int results = compare_files(a.c_str(), b.c_str(), 3) + compare_files(a.c_str(), b.c_str(), 3) +
                      int(file_crc32(a.c_str(), 3) != 0) + content_failure(0) + content_failure(1);
        _exit(results == 0 && run_is_short() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), ::testing::Matcher<const std::string&>(line));
  verbose = 1;
  // The comparison names both files it could not open, a and then b, and the checksum that follows
  // names a again, which makes three reasons in all.
  const std::string traced = "comparing " + a + " / " + b + " ... " + line + "cannot open " + b +
                             ": Too many open files\n" + line;
  EXPECT_EXIT(
      {
        exhaust_descriptors();
        int results = compare_files(a.c_str(), b.c_str(), 3) + int(file_crc32(a.c_str(), 3) != 0);
        _exit(results == 0 && run_is_short() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), ::testing::Matcher<const std::string&>(traced));
}

}  // namespace
