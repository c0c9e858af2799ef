#include "listfile/make_list.h"

#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include <gtest/gtest.h>

#include "listfile/list_file.h"
#include "base/settings.h"
#include "support/fixture.h"

namespace {

struct built_list {
  int result;
  std::vector<std::string> names;
  std::vector<uint64_t> sizes;
  std::string err;
};

built_list build(const std::string& input) {
  built_list b;
  int fd = input_fd(input);
  start_capture(2);
  b.result = make_list(fd);
  b.err = stop_capture(2);
  close(fd);
  list_record r;
  for (uint32_t i = 0; read_record(i, &r) != nullptr; i++) {
    b.names.push_back(r.name);
    b.sizes.push_back(record_size(r));
  }
  close_list();
  return b;
}

// A path of exactly `len` bytes under `dir`, made of nested directories of
// at most 200-byte names, naming a real file of `size` bytes.
std::string long_path(const std::string& dir, size_t len, size_t size) {
  std::string path = dir;
  while (len - path.size() > 201) {
    path += "/" + std::string(200, 'd');
    make_dir(path);
  }
  path += "/" + std::string(len - path.size() - 1, 'f');
  write_file(path, std::string(size, 'x'));
  return path;
}

class MakeList : public ::testing::Test {
 protected:
  scratch_dir tmp, tree;
  void SetUp() override {
    set_tmp(tmp.path);
    verbose = 0;
    write_file(tree.at("a.txt"), std::string(300, 'a'));
    write_file(tree.at("b c"), "bc");
    write_file(tree.at("empty"), "");
  }
  void TearDown() override { verbose = 0; }
};

TEST_F(MakeList, LinesBecomeRecordsInOrder) {
  const std::string a = tree.at("a.txt"), bc = tree.at("b c"), e = tree.at("empty");
  struct line_case {
    const char* what;
    std::string input;
    std::vector<std::string> names;
  };
  const std::vector<line_case> cases = {
      {"empty input", "", {}},
      {"plain lines", a + "\n" + bc + "\n" + e + "\n", {a, bc, e}},
      {"missing files dropped", tree.at("nope") + "\n" + a + "\n" + tree.at("zz/q") + "\n", {a}},
      {"repeated path twice", a + "\n" + a + "\n", {a, a}},
      {"last line without newline", a + "\n" + bc, {a, bc}},
      {"CRLF terminator", a + "\r\n" + bc + "\r\n", {a, bc}},
      {"lone CR at the end stays in the path", a + "\r", {}},
      {"CR inside a line stays", tree.path + "/a.\rtxt\n", {}},
      {"zero byte cuts the path", a + std::string("\0junk", 5) + "\n", {a}},
      {"blanks are part of the path", " " + a + "\n" + a + " \n" + bc + "\n", {bc}},
      {"empty lines", "\n\n" + a + "\n\n", {a}},
      {"directory is not a file", tree.path + "\n" + tree.path + "/\n", {}},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(c.what);
    built_list b = build(c.input);
    EXPECT_EQ(b.result, 1);
    EXPECT_EQ(b.names, c.names);
    EXPECT_EQ(b.err, "");
  }
}

TEST_F(MakeList, VerboseShowsEachAcceptedPathWithItsSize) {
  verbose = 1;
  const std::string a = tree.at("a.txt");
  built_list b = build(a + "\n" + tree.at("missing") + "\n" + tree.at("empty") + "\n");
  EXPECT_EQ(b.result, 1);
  EXPECT_EQ(b.err, "<" + a + "> siz 300\n<" + tree.at("empty") + "> siz 0\n");
  EXPECT_EQ(b.sizes, (std::vector<uint64_t>{300, 0}));
}

TEST_F(MakeList, LineLengthLimit) {
  std::string p503 = long_path(tree.path, 503, 3);
  ASSERT_EQ(p503.size(), 503u);
  // A 504-byte line whose tail would name a real file if the line were
  // cut into pieces: the line is skipped whole.
  write_file(tree.at("f"), "tail");
  std::string p504 = p503 + "f";
  std::string p600 = p503 + std::string(97, 'g');

  built_list b = build(p503 + "\n" + p503 + "\r\n" + p504 + "\n" + p600 + "\r\n" + tree.at("a.txt") + "\n");
  EXPECT_EQ(b.result, 1);
  EXPECT_EQ(b.names, (std::vector<std::string>{p503, p503, tree.at("a.txt")}));
  EXPECT_EQ(b.sizes, (std::vector<uint64_t>{3, 3, 300}));
  EXPECT_EQ(b.err, "path too long: " + p503 + "...\npath too long: " + p503 + "...\n");

  // A long line without a final newline, and a huge one.
  b = build(std::string(100000, 'h') + "\n" + p600);
  EXPECT_EQ(b.names, std::vector<std::string>{});
  EXPECT_EQ(b.err, "path too long: " + std::string(503, 'h') + "...\npath too long: " + p503 + "...\n");
}

TEST_F(MakeList, ReadErrorIsNotEndOfInput) {
  int fd = open(tree.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  start_capture(2);
  int result = make_list(fd);
  std::string err = stop_capture(2);
  close(fd);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(err, "cannot read file list\n");
  // The list file stays, as after every failure to make the list.
  EXPECT_EQ(entries_starting(tmp.path, "srv").size(), 1u);
  close_list();
}

TEST_F(MakeList, ListFileThatCannotBeCreated) {
  set_tmp(tmp.at("missing"));
  int fd = input_fd(tree.at("a.txt") + "\n");
  start_capture(2);
  int result = make_list(fd);
  std::string err = stop_capture(2);
  close(fd);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(err, "failed to create list file\n");
}

// A lookup that fails (here every stat reports EIO) is said for its line,
// and the list goes on with the next line.
TEST_F(MakeList, LookupFailureIsSaidAndTheListGoesOn) {
  const std::string a = tree.at("a.txt"), bc = tree.at("b c");
  EXPECT_EXIT(
      {
        if (!fail_stat_calls(EIO)) _exit(2);
        built_list b = build(a + "\n" + bc + "\n");
        if (b.result != 1) _exit(3);
        if (!b.names.empty()) _exit(4);
        fputs(b.err.c_str(), stderr);
        _exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^cannot look up " + a + ": Input/output error\ncannot look up " + bc + ": Input/output error\n$");
}

}  // namespace
