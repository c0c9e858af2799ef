// The small tree the list and lookup fuzz targets run in: plain files,
// names that differ only in case, a name ending in "\r", links, a FIFO,
// and paths of exactly 503 and 504 bytes. The process works inside it.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

inline void fixture_write(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, data.data(), data.size()) != ssize_t(data.size())) abort();
  close(fd);
}

inline char fixture_root[64];

inline int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

inline void remove_fixture_tree() { nftw(fixture_root, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

// Makes the tree in a fresh temporary directory, enters it, points TMP at
// a directory of its own for the list files, and removes it all at exit.
inline void enter_fixture_tree() {
  char tmpl[] = "/tmp/sorv-fuzz-XXXXXX";
  if (mkdtemp(tmpl) == nullptr || chdir(tmpl) != 0) abort();
  memcpy(fixture_root, tmpl, sizeof tmpl);
  atexit(remove_fixture_tree);
  mkdir("list", 0700);
  setenv("TMP", (std::string(tmpl) + "/list").c_str(), 1);
  fixture_write("a", "alpha");
  fixture_write("b", "");
  fixture_write("Case", "abc");
  fixture_write("cr\r", "carriage");
  mkdir("sub", 0755);
  fixture_write("sub/c", "charlie");
  mkdir("sub/Deep", 0755);
  fixture_write("sub/Deep/d", "delta1234");
  mkdir("Dir", 0755);
  fixture_write("dir", "lower");
  symlink("a", "link");
  symlink("sub", "dirlink");
  symlink("nothing", "dangling");
  mkfifo("fifo", 0600);
  std::string x(250, 'x'), y(200, 'y');
  mkdir(x.c_str(), 0755);
  mkdir((x + "/" + y).c_str(), 0755);
  fixture_write(x + "/" + y + "/" + std::string(51, 'z'), "503 bytes of path");
  fixture_write(x + "/" + y + "/" + std::string(52, 'z'), "504 bytes of path");
}
