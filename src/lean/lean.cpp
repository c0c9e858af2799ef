#include "lean/lean.h"

#include <algorithm>
#include <cstdlib>

#include "budget/budget.h"
#include "lean/lean_keying.h"
#include "lean/lean_verify.h"
#include "stages/stages.h"

namespace {

// Keyings by the whole bytes, each with another fold of the hash, before
// a run is left to verification however large it is.
constexpr int DEPTH_MOST = 3;
// Buckets up to this many members always take the stage loop, whatever
// the budget.
constexpr uint64_t LEAN_LEAST = 4096;

uint32_t lean_setting = 0;

void use_own_source(worker_state& w) {
  w.source.first = w.source.count = 0;
  w.source.give_back = give_back_none;
  w.source.owner = nullptr;
}

bool fits_stage_loop(uint32_t count) { return !lean_wanted(count); }

int split_run(worker_state& w, uint32_t* records, uint32_t* keys, uint32_t count, uint64_t size, int depth);

// A run small enough for the stage loop.
int match_run(worker_state& w, uint32_t* records, uint32_t count, uint64_t size) {
  int settled = match_bucket(w, records, count, size);
  worker_end_bucket(w);
  if (!settled) w.sink->on_unsettled(records, count);
  use_own_source(w);
  return 1;
}

// A run of equal keys too large for the stage loop.
int verify_run(worker_state& w, uint32_t* records, uint32_t* keys, uint32_t count, uint64_t size, int depth) {
  while (count > 1) {
    uint32_t settled = verify_round(w, records, keys, count, size);
    records += settled;
    keys += settled;
    count -= settled;
    if (count > 1 && fits_stage_loop(count)) return match_run(w, records, count, size);
    if (count > 1 && depth < DEPTH_MOST) return split_run(w, records, keys, count, size, depth + 1);
  }
  return 1;
}

// Keys the run's members at `depth` and matches each run of equal keys.
int split_run(worker_state& w, uint32_t* records, uint32_t* keys, uint32_t count, uint64_t size, int depth) {
  if (!key_run(w, records, keys, count, size, depth)) return -1;
  sort_by_key(keys, records, count);
  bool whole = depth > 0 || size <= WHOLE_LIMIT;  // the key covered every byte
  bool exact = size <= EXACT_MOST;
  for (uint32_t i = 0; i < count;) {
    uint32_t j = i + 1;
    while (j < count && keys[j] == keys[i]) j++;
    int ok = 1;
    if (keys[i] == RULED_OUT || j - i == 1) {
    } else if (exact) {
      w.sink->on_class(records + i, j - i);
    } else if (fits_stage_loop(j - i)) {
      ok = match_run(w, records + i, j - i, size);
    } else if (!whole) {
      ok = split_run(w, records + i, keys + i, j - i, size, depth + 1);
    } else {
      ok = verify_run(w, records + i, keys + i, j - i, size, depth);
    }
    if (ok != 1) return ok;
    i = j;
  }
  return 1;
}

}  // namespace

bool lean_wanted(uint32_t count) {
  uint64_t least = lean_setting ? lean_setting : std::max(memory_budget() / 2 / MEMBER_BYTES, LEAN_LEAST);
  return count > least;
}

int lean_match(worker_state& w, uint32_t* records, uint32_t count, uint64_t size) {
  // The pieces, held from here on like any bucket's.
  int ready = worker_start_bucket(w, 0);
  worker_end_bucket(w);
  uint32_t* keys = static_cast<uint32_t*>(malloc(size_t(count) * sizeof(uint32_t)));
  if (!ready || keys == nullptr) {
    free(keys);
    return 0;
  }
  use_own_source(w);
  int settled = split_run(w, records, keys, count, size, 0);
  free(keys);
  return settled;
}

void set_lean_least(uint32_t members) { lean_setting = members; }

