// One directory's entries as the walk takes them: read through the
// directory reader `walk_read_dir` (walk.h) and put in walk order.
#pragma once

#include <dirent.h>

#include <sys/types.h>

#include <cstdint>
#include <vector>

struct dir_item {
  ino_t inode;
  uint32_t name_at;  // into the directory's name store
  unsigned char type;
};

// Reads every entry of `dir` but "." and "..". Returns 1, or 0 with errno
// when the reading failed part-way (what was read is kept). Safe on
// several threads at once, each with a directory of its own.
int read_dir_items(DIR* dir, std::vector<dir_item>& items, std::vector<char>& names);

// Above 10,000 entries the walk takes them by inode number, which keeps
// the status calls of a large directory close together on disk; below, in
// the order they were read.
void sort_for_walk(std::vector<dir_item>& items);
