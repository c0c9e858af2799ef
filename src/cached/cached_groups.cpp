#include "cached/cached_groups.h"

#include <algorithm>

#include "cache/store.h"

namespace {

bool same_class(const cached_member& a, const cached_member& c) {
  return a.known && c.known && a.gen == c.gen && a.cls == c.cls;
}

}  // namespace

// Sorts the members by key, those known first by stored class, in record
// order within.
void order_by_key(bucket_state& b) {
  for (uint32_t k = 0; k < b.count; k++) b.order[k] = k;
  std::sort(b.order, b.order + b.count, [&b](uint32_t i, uint32_t j) {
    const cached_member& x = b.m[i];
    const cached_member& y = b.m[j];
    if (x.key[0] != y.key[0]) return x.key[0] < y.key[0];
    if (x.key[1] != y.key[1]) return x.key[1] < y.key[1];
    if (x.known != y.known) return x.known > y.known;
    if (x.known && x.gen != y.gen) return x.gen < y.gen;
    if (x.known && x.cls != y.cls) return x.cls < y.cls;
    return i < j;
  });
}

// Groups of equal key: within one, members of one stored class are one
// block; a group of one block, or of blocks of one run alone, is settled
// as stored. The others' blocks go to the stage loop, each by its first
// member (marked read), and their members are marked to be stored again.
// Returns how many records go to the stage loop, into b.out.
uint32_t plan_groups(bucket_state& b) {
  uint32_t loop = 0;
  for (uint32_t i = 0, j; i < b.count; i = j) {
    bool one_run = true;
    for (j = i + 1; j < b.count && b.m[b.order[j]].key[0] == b.m[b.order[i]].key[0] &&
                    b.m[b.order[j]].key[1] == b.m[b.order[i]].key[1];
         j++)
      one_run = one_run && b.m[b.order[j]].known && b.m[b.order[j]].gen == b.m[b.order[i]].gen;
    one_run = one_run && b.m[b.order[i]].known;
    for (uint32_t t = i; t < j; t++) {
      cached_member& x = b.m[b.order[t]];
      x.block = t > i && same_class(b.m[b.order[t - 1]], x) ? b.m[b.order[t - 1]].block : b.order[t];
    }
    bool single = b.m[b.order[j - 1]].block == b.order[i];
    for (uint32_t t = i; t < j; t++) {
      cached_member& x = b.m[b.order[t]];
      if (one_run || single) {
        x.label = x.block;
        x.storable = x.read;  // a member keyed alone: a class of its own
        continue;
      }
      x.storable = x.looped = 1;
      if (x.block != b.order[t]) continue;
      x.read = 1;
      b.out[loop++] = x.record;
    }
  }
  std::sort(b.out, b.out + loop);
  return loop;
}

// The class of each member whose block went to the stage loop: that of
// the block's first member, or the block itself when it is in none.
void spread_labels(bucket_state& b) {
  for (uint32_t k = 0; k < b.count; k++) {
    cached_member& x = b.m[k];
    if (!x.looped) continue;
    uint32_t r = x.block;
    x.label = b.m[r].label != NO_LABEL ? b.m[r].label : r;
  }
}

// Hands on the classes: members of one label, two or more, record order.
void hand_on(bucket_state& b) {
  for (uint32_t k = 0; k < b.count; k++) b.order[k] = k;
  std::sort(b.order, b.order + b.count, [&b](uint32_t i, uint32_t j) {
    return b.m[i].label != b.m[j].label ? b.m[i].label < b.m[j].label : i < j;
  });
  for (uint32_t i = 0, j; i < b.count; i = j) {
    for (j = i + 1; j < b.count && b.m[b.order[j]].label == b.m[b.order[i]].label;) j++;
    if (j - i < 2) continue;
    for (uint32_t t = i; t < j; t++) b.out[t - i] = b.m[b.order[t]].record;
    b.sink->on_class(b.out, j - i);
  }
}

// Writes an entry of each storable member: one class number for each
// label, in this run's number.
void store_classes(bucket_state& b) {
  for (uint32_t k = 0; k < b.count; k++) b.order[k] = k;
  std::sort(b.order, b.order + b.count, [&b](uint32_t i, uint32_t j) { return b.m[i].label < b.m[j].label; });
  uint64_t gen = store_run(), cls = 0;
  for (uint32_t t = 0; t < b.count; t++) {
    cached_member& x = b.m[b.order[t]];
    if (t == 0 || x.label != b.m[b.order[t - 1]].label) cls = store_next_class();
    if (!x.storable) continue;
    const file_identity& id = x.before;
    store_put(cache_entry{id.fs, id.ino, id.btime, id.mtime, id.ctime, id.size, {x.key[0], x.key[1]}, gen, cls});
  }
}
