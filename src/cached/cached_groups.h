// The state of a bucket matched with the cache (cached_bucket.h), and how
// its members are grouped: by their keys and stored classes into what the
// store settles and what goes to the stage loop, then into the classes
// handed on and the entries written back.
#pragma once

#include <cstdint>

#include "cache/identity.h"
#include "reading/read_watch.h"
#include "stages/worker.h"

constexpr uint32_t NO_LABEL = UINT32_MAX;  // a member's label not found yet

struct cached_member {
  file_identity before;  // its status before anything of the bucket was read
  watched_member seen;   // what its reads in this run saw (read_watch.h)
  uint64_t key[2];       // the key of its key_range (stages.h), once keyed
  uint64_t gen, cls;     // its stored class, when known
  uint32_t record;
  uint32_t block;  // the member of its group that stands for its stored class
  uint32_t label;  // its class in this run: a member of it; NONE until found
  uint8_t known;   // unchanged since its entry
  uint8_t keyed;
  uint8_t read;      // read in this run: its status is asked again afterwards
  uint8_t storable;  // an entry may be made of it
  uint8_t looped;    // its group went to the stage loop
  uint8_t opened;    // opened by the cache's look-up
};

// One bucket matched with the cache, in record order.
struct bucket_state {
  cached_member* m;
  uint32_t* order;  // member indices, sorted as the step needs
  uint32_t* out;    // records of a class handed on
  unsigned char* bytes;  // a key_range's bytes
  member_source* source;  // the thread's
  uint32_t count;
  uint64_t size;
  int64_t start;            // when its first status was asked
  const engine_sink* sink;  // where the bucket's results go
  bool forward;             // the stage loop's results go on to `sink` at once
  bool failures, unsettled;  // what the stage loop handed back besides classes
};

// Sorts the members by key, those known first by stored class, in record
// order within.
void order_by_key(bucket_state& b);

// Groups of equal key: within one, members of one stored class are one
// block; a group of one block, or of blocks of one run alone, is settled
// as stored. The others' blocks go to the stage loop, each by its first
// member (marked read), and their members are marked to be stored again.
// Returns how many records go to the stage loop, into b.out.
uint32_t plan_groups(bucket_state& b);

// The class of each member whose block went to the stage loop: that of
// the block's first member, or the block itself when it is in none.
void spread_labels(bucket_state& b);

// Hands on the classes: members of one label, two or more, record order.
void hand_on(bucket_state& b);

// Writes an entry of each storable member: one class number for each
// label, in this run's number.
void store_classes(bucket_state& b);
