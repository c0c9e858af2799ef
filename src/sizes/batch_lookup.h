// Lookups of a batch of paths at once, shared among a few threads while
// the batch is large enough to pay for them. Each answer is the one
// get_file_status gives for its path alone, so the answers do not depend on
// how many threads there are or which one asked; the caller takes them in
// the order of the batch.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "base/file_id.h"

struct lookup {
  const char* path;  // set by the caller
  int found;         // get_file_status's result
  int error;         // errno when `found` is -1
  struct stat st;    // the status when `found` is 1
  file_id dir;       // with places: its directory, when `found` is 1
  int is_link;       // with places: the name is a symbolic link
  int64_t btime;     // without places: its birth time when `found` is 1
};

// Whether lookups also find each name's place (get_file_place).
void set_lookup_places(int on);

// Looks up every path of `batch`: a batch of fewer than 512 paths by the
// calling thread alone, a larger one with one helper thread for every 128
// paths beyond the first 128, at most 4 threads in all within the
// processors the process may run on. Helpers are started as batches want
// them and kept until lookups_stop; one that cannot be started leaves its
// share to the others, the calling thread among them.
void look_up_batch(lookup* batch, uint32_t count);

// Stops the threads started for batches; the next batch starts them again.
void lookups_stop();

// The most threads that look up a batch together, the calling one included
// (1: the calling thread alone). Set before a list is made.
void set_lookup_threads(int threads);

// How many lookups threads other than the caller's have made so far.
uint64_t lookups_by_helpers();
