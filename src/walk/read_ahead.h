// The read-ahead of the walk: threads that open directories, read their
// entries and take the status of each entry ahead of the walk, in the
// order the walk will want them (depth first), into bounded memory and
// within a budget of descriptors. The walking thread takes the results
// in its own order; whatever it wants that no thread has begun, it does
// itself, so it never waits on work that is not under way. Only system
// calls are made here: what the results mean (messages, visits) is the
// walk's.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "walk/read_dir.h"

// Entries of a directory whose status is taken together.
constexpr uint32_t PIECE_ENTRIES = 256;

struct ahead_dir;

// What became of one entry of a piece: its status (a regular or untyped
// entry) and, for a directory the read-ahead may enter, its directory.
struct entry_result {
  int err;  // the status's errno, 0 when it was taken
  struct stat st;
  int64_t btime;  // its birth time (born_status.h)
  ahead_dir* child;
};

// A directory as read: one the walk may enter as the read-ahead left it.
struct ahead_dir {
  int skipped = 0;   // under one_file_system: on another file system, not opened
  int open_err = 0;  // errno when it could not be opened (nothing read)
  int read_err = 0;  // errno when the reading failed part-way (what was read is kept)
  dir_listing listing;  // in walk order
};

// Starts `threads` threads for a walk that may hold `descriptors`
// directories open at once, those `depth_most` deep at most (an operand
// being 1 deep); returns how many started.
int ahead_start(int threads, uint64_t descriptors, int depth_most);
// Stops the threads and frees all that is left (after a stopped walk).
void ahead_stop();

// The operand's directory open as `fd` (the walk has reserved it),
// read on the calling thread; `device` is the operand's file system.
ahead_dir* ahead_root(int fd, dev_t device);
// The results of the piece of `dir` holding entry `first` (a multiple of
// PIECE_ENTRIES), waited for or taken here; entry j is at [j - first].
// Asked in order: the piece before, walked, goes.
const entry_result* ahead_piece(ahead_dir* dir, uint32_t first);
// The subdirectory at entry `at` of `dir`, opened and read (waited for,
// or done here): null when it is deeper than `depth_most`, for the caller
// to walk on its own from `ahead_fd(dir)`.
ahead_dir* ahead_enter(ahead_dir* dir, uint32_t at);
// A directory whose entries are all walked: closed and freed, with its
// last piece.
void ahead_leave(ahead_dir* dir);
// The descriptor of a directory entered and not left.
int ahead_fd(const ahead_dir* dir);
// A descriptor the caller opens on its own, taken from the budget while
// it is open (the read-ahead gives back what it holds to make room).
void ahead_reserve_descriptor();
void ahead_release_descriptor();
