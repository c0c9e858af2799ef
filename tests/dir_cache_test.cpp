#include "dircache/dir_cache.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace {

// The size through the cache, or -1 when the path is not found.
long long lookup(const std::string& path) {
  uint64_t size = 12345;
  if (!get_file_size(path.c_str(), &size)) {
    EXPECT_EQ(size, 12345u) << "size_out written for a path not found";
    return -1;
  }
  return (long long)size;
}

// Forgets whatever directory an earlier test left cached.
void forget_cache() { load_dir("/nonexistent-sorv-dir/"); }

TEST(DirEntries, ExactNameWinsElseFirstCaseInsensitive) {
  clear_dir_cache();
  ASSERT_NE(add_dir_entry("README", 1), nullptr);
  ASSERT_NE(add_dir_entry("readme", 2), nullptr);
  ASSERT_NE(add_dir_entry("ReadMe.txt", 3), nullptr);
  ASSERT_NE(add_dir_entry("x", 4), nullptr);
  struct find_case {
    std::string name;
    long long size;  // -1: not found
  };
  const std::vector<find_case> cases = {
      {"README", 1}, {"readme", 2}, {"ReadMe", 1}, {"rEADME", 1}, {"readme.TXT", 3},
      {"X", 4},      {"x", 4},      {"", -1},      {"read", -1},  {"readme.txt ", -1},
  };
  for (const find_case& c : cases) {
    const dir_entry* e = find_dir_entry(c.name);
    SCOPED_TRACE(c.name);
    if (c.size < 0) EXPECT_EQ(e, nullptr);
    else {
      ASSERT_NE(e, nullptr);
      EXPECT_EQ((long long)e->size, c.size);
    }
  }
  clear_dir_cache();
  EXPECT_EQ(find_dir_entry("x"), nullptr);
}

TEST(DirEntries, LargeDirectoryAnswersEveryName) {
  clear_dir_cache();
  const int n = 100000;
  for (int i = 0; i < n; i++) ASSERT_NE(add_dir_entry("File" + std::to_string(i), uint64_t(i)), nullptr);
  for (int i = 0; i < n; i += 7) {
    const dir_entry* e = find_dir_entry("file" + std::to_string(i));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->size, uint64_t(i));
    EXPECT_EQ(dir_entry_name(e), "File" + std::to_string(i));
  }
  EXPECT_EQ(find_dir_entry("file" + std::to_string(n)), nullptr);
  clear_dir_cache();
}

class SizeLookup : public ::testing::Test {
 protected:
  scratch_dir tree;
  void SetUp() override {
    forget_cache();
    write_file(tree.at("a.txt"), std::string(300, 'a'));
    write_file(tree.at("empty"), "");
    make_dir(tree.at("sub"));
    write_file(tree.at("sub/inner"), "12345");
    symlink("a.txt", tree.at("link").c_str());
    symlink("sub", tree.at("dirlink").c_str());
    symlink("nothing", tree.at("dangling").c_str());
    mkfifo(tree.at("fifo").c_str(), 0600);
  }
};

TEST_F(SizeLookup, OnlyRegularFilesAreListed) {
  make_dir(tree.at("Both"));  // a directory whose name is a file's but for case
  write_file(tree.at("both"), "xy");
  struct path_case {
    std::string path;
    long long size;
  };
  const std::vector<path_case> cases = {
      {tree.at("a.txt"), 300},
      {tree.at("A.TXT"), 300},  // case-insensitive when no exact name exists
      {tree.at("empty"), 0},
      {tree.at("link"), 300},   // a link to a file counts, with the file's size
      {tree.at("sub"), -1},     // directories are not listed
      {tree.at("dirlink"), -1},
      {tree.at("dangling"), -1},
      {tree.at("fifo"), -1},
      {tree.at("."), -1},
      {tree.at(".."), -1},
      {tree.path + "/", -1},    // empty name part
      {tree.at("sub/inner"), 5},
      {tree.at("sub/inner/x"), -1},  // a path component that is a file
      {tree.at("missing/x"), -1},
      {tree.at("missing/y"), -1},
      {tree.at("Both"), 2},     // the directory is not listed: the file answers
      {tree.at("BOTH"), 2},
      {tree.at("a.txt"), 300},
  };
  for (const path_case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(lookup(c.path), c.size);
  }
}

TEST_F(SizeLookup, SocketIsNotListed) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::string path = tree.at("sock");
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(lookup(path), -1);
  close(fd);
}

TEST_F(SizeLookup, ListingIsKeptWhileTheDirectoryTextStaysTheSame) {
  EXPECT_EQ(lookup(tree.at("a.txt")), 300);
  // Changes after the listing are not seen while it is cached ...
  write_file(tree.at("new"), "new");
  write_file(tree.at("a.txt"), "grown beyond 300 bytes" + std::string(300, 'a'));
  EXPECT_EQ(lookup(tree.at("new")), -1);
  EXPECT_EQ(lookup(tree.at("a.txt")), 300);
  // ... and are after another directory was listed in between.
  EXPECT_EQ(lookup(tree.at("sub/inner")), 5);
  EXPECT_EQ(lookup(tree.at("new")), 3);
  EXPECT_EQ(lookup(tree.at("a.txt")), 322);
  EXPECT_EQ(cached_dir(), tree.path + "/");
}

TEST_F(SizeLookup, SameDirectoryWrittenTwoWaysIsListedTwice) {
  EXPECT_EQ(lookup(tree.at("a.txt")), 300);
  write_file(tree.at("new"), "new");
  EXPECT_EQ(lookup(tree.at("new")), -1);
  // "dir/./" is another text for the same directory: a fresh listing.
  EXPECT_EQ(lookup(tree.path + "/./new"), 3);
  EXPECT_EQ(cached_dir(), tree.path + "/./");
}

TEST_F(SizeLookup, BareNamesAreLookedUpInTheCurrentDirectory) {
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(tree.path.c_str()), 0);
  EXPECT_EQ(lookup("a.txt"), 300);
  EXPECT_EQ(cached_dir(), "./");
  EXPECT_EQ(lookup("sub/inner"), 5);
  EXPECT_EQ(lookup("./a.txt"), 300);
  EXPECT_EQ(lookup(""), -1);
  EXPECT_EQ(cached_dir(), "./");
  EXPECT_EQ(lookup("empty"), 0);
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
  EXPECT_EQ(lookup(file), 4);
}

// A directory this user may not read lists nothing; run as an unprivileged
// user when the tests run as root, who reads every directory.
TEST_F(SizeLookup, UnreadableDirectoryListsNothing) {
  chmod(tree.path.c_str(), 0755);
  chmod(tree.at("sub").c_str(), 0300);  // may be entered, not read
  auto lookups_as_nobody = [this] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    forget_cache();
    uint64_t size = 0;
    if (get_file_size(tree.at("sub/inner").c_str(), &size)) _exit(3);
    if (!get_file_size(tree.at("a.txt").c_str(), &size) || size != 300) _exit(4);
    _exit(0);
  };
  EXPECT_EXIT(lookups_as_nobody(), ::testing::ExitedWithCode(0), "");
  chmod(tree.at("sub").c_str(), 0755);
}

}  // namespace
