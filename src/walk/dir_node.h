// The directories of the read-ahead and the work on one of them: what a
// task does with system calls alone, outside the read-ahead's lock. The
// read-ahead (read_ahead.cpp) owns when and on which thread.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "walk/read_ahead.h"

constexpr uint32_t LISTING = UINT32_MAX;
// Below this depth nothing is read ahead: the walk reads each directory
// itself, as on its own, and a deep chain costs no key as long as it.
constexpr int AHEAD_DEPTH_MOST = 64;  // a task's piece: the directory's own reading

// The state of a directory's reading and of each piece: WAITING for no
// one (the walk does it when it comes), QUEUED for a thread, RUNNING, DONE.
enum { WAITING, QUEUED, RUNNING, DONE };

struct piece {
  int state = WAITING;
  uint64_t bytes = 0;
  std::unique_ptr<entry_result[]> results;
};

// A directory of the walk. Its place in the walk is `key`: the entry
// numbers from the operand down, 2 * j + 1 for the directory at entry j,
// so that its pieces (2 * first) and its subdirectories sort in walk order.
struct dir_node : ahead_dir {
  dir_node* parent = nullptr;
  uint32_t at = 0;  // its entry in the parent
  int depth = 1;
  std::vector<uint32_t> key;
  dev_t device = 0;      // the operand's file system
  int has_known = 0;     // its status was taken as the parent's entry
  dev_t known_dev = 0;
  int alone = 0;         // too deep to read ahead: the walk reads it, keyless
  int state = WAITING;
  int entered = 0;       // by the walk
  int counted = 0;       // read ahead: in dirs_ahead and bytes_ahead
  uint64_t bytes = 0;
  // The directory, open: by a descriptor of its own once its entries are
  // read, the reader (and its 32 KiB buffer) let go; `reader` is kept only
  // when no descriptor was free for that.
  int fd = -1;
  DIR* reader = nullptr;
  int spare = 0;  // a second descriptor is counted for its reading
  std::vector<piece> pieces;
  uint32_t pieces_queued = 0;
};

struct task {
  dir_node* node;
  uint32_t piece;  // LISTING or the piece's number
};

// Orders tasks as the walk will want them.
struct walk_order {
  bool operator()(const task& a, const task& b) const;
};

inline dir_node* node_of(ahead_dir* d) { return static_cast<dir_node*>(d); }

// A directory left open by the walk, to be closed.
struct open_dir {
  int fd;
  DIR* reader;
};
void close_open_dir(const open_dir& d);

// Reads the directory open as `fd` into `d`; takes `fd` over.
void read_opened(dir_node* d, int fd);
// Opens and reads `d` from its parent's descriptor, as the walk on its own
// would; under one_file_system one on another file system is skipped.
void read_listing(dir_node* d);
// Takes the status of the regular and untyped entries of piece `p` and
// makes a directory for each subdirectory no deeper than `depth_most`.
void take_statuses(dir_node* d, uint32_t p, int depth_most);
