#include "content/content.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/settings.h"
#include "support/fixture.h"

namespace {

TEST(Crc32, KnownValues) {
  EXPECT_EQ(crc32_update(0, "", 0), 0u);
  EXPECT_EQ(crc32_update(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32_bytewise(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32_update(0, "The quick brown fox jumps over the lazy dog", 43), 0x414FA339u);
}

TEST(Crc32, FastMethodAgreesWithTheByteTable) {
  std::string data = pattern(70000, 3);
  for (size_t len : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 63u, 64u, 1000u, 49152u, 70000u}) {
    for (size_t offset : {0u, 1u, 3u}) {  // unaligned starts
      SCOPED_TRACE(std::to_string(len) + "@" + std::to_string(offset));
      const char* p = data.data() + offset;
      size_t n = len - (len > offset ? offset : 0);
      uint32_t whole = crc32_update(0, p, n);
      EXPECT_EQ(whole, crc32_bytewise(0, p, n));
      size_t half = n / 3;
      EXPECT_EQ(crc32_update(crc32_update(0, p, half), p + half, n - half), whole);
    }
  }
}

class Content : public ::testing::Test {
 protected:
  scratch_dir dir;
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
    EXPECT_EQ(file_crc32(path.c_str()), crc32_bytewise(0, data.data(), data.size()));
  }
  start_capture(2);
  EXPECT_EQ(file_crc32(dir.at("missing").c_str()), 0u);
  EXPECT_EQ(stop_capture(2), "");
}

TEST_F(Content, VerboseChecksumLine) {
  verbose = 1;
  std::string a = file("nine", "123456789");
  std::string e = file("empty", "");
  start_capture(2);
  file_crc32(a.c_str());
  file_crc32(e.c_str());
  file_crc32(dir.at("missing").c_str());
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
    EXPECT_EQ(compare_files(a.c_str(), b.c_str()), c.identical);
    EXPECT_EQ(stop_capture(2), "");
  }
  std::string self = file("self", big);
  EXPECT_EQ(compare_files(self.c_str(), self.c_str()), 1);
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
    EXPECT_EQ(compare_files(lc.x.c_str(), lc.y.c_str()), lc.result);
    EXPECT_EQ(stop_capture(2), lc.err);
  }
}

// A FIFO put where a listed file was is refused instead of blocking.
TEST_F(Content, NonRegularFilesAreNotOpened) {
  std::string fifo = dir.at("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string a = file("a", "");
  EXPECT_EQ(file_crc32(fifo.c_str()), 0u);
  start_capture(2);
  EXPECT_EQ(compare_files(a.c_str(), fifo.c_str()), 0);
  EXPECT_EQ(compare_files(dir.path.c_str(), a.c_str()), 0);
  EXPECT_EQ(stop_capture(2), "failed\nfailed\n");
}

}  // namespace
