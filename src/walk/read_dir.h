// One directory's entries as the walk takes them: read through the
// directory reader `walk_read_dir` (walk.h) and put in walk order. The
// listing's memory is the program's own (malloc): running out of it is
// an error of the reading, never the end of the run.
#pragma once

#include <dirent.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct dir_item {
  ino_t inode;
  uint32_t name_at;  // into the listing's names
  unsigned char type;
};

// The entries read of one directory, and their names one after another,
// each zero-terminated. Empty as made; freed by listing_free.
struct dir_listing {
  dir_item* items = nullptr;
  uint32_t count = 0, room = 0;
  char* names = nullptr;
  size_t names_used = 0, names_room = 0;
};

// The name of entry j.
inline const char* listing_name(const dir_listing& l, uint32_t j) { return l.names + l.items[j].name_at; }

// Gives back the listing's memory and leaves it empty.
void listing_free(dir_listing& l);

// Reads every entry of `dir` but "." and ".." into the empty listing `l`.
// Returns 1, or 0 with errno when the reading failed part-way (ENOMEM
// when the listing could not grow): what was read is kept. Safe on
// several threads at once, each with a directory of its own.
int read_dir_items(DIR* dir, dir_listing& l);

// Above 10,000 entries the walk takes them by inode number, which keeps
// the status calls of a large directory close together on disk; below, in
// the order they were read.
void sort_for_walk(dir_listing& l);
