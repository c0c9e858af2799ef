#include "groups/arranged.h"

#include <cstdlib>
#include <cstring>

#include "base/settings.h"
#include "groups/matching.h"
#include "listfile/list_file.h"

namespace {

// The arrangement: group g's members are records[starts[g]] to
// records[starts[g + 1] - 1], of which the first leading[g] are reference
// files. Null while groups are matching's chains.
uint32_t* records = nullptr;
uint32_t* starts = nullptr;
uint32_t* leading = nullptr;
uint32_t groups = 0;
int references_count = 0;  // the arrangement's with_references

// What choosing the kept file needs of a member, from its record.
struct member_facts {
  uint32_t record;
  uint32_t flags;
  int64_t mtime;
  uint32_t components, bytes;
};

// Whether `node` starts a chain not reached yet.
bool heads_chain(uint32_t node) { return node_list[node].twin != NO_NODE && !node_list[node].reported; }

member_facts facts_of(uint32_t record, const list_record& r) {
  member_facts f = {record, 0, 0, 0, uint32_t(strnlen(r.name, NAME_SIZE))};
  listed_place place;
  if (place_of_record(record, r, &place)) f.flags = place.flags, f.mtime = place.mtime;
  for (uint32_t i = 0; i < f.bytes; i++)
    if (r.name[i] != '/' && (i == 0 || r.name[i - 1] == '/')) f.components++;
  return f;
}

// Whether `a` is a better file to keep than `b`, which comes before it.
bool better(const member_facts& a, const member_facts& b) {
  switch (keep_rule) {
    case KEEP_LAST: return true;
    case KEEP_NEWEST: return a.mtime > b.mtime;
    case KEEP_OLDEST: return a.mtime < b.mtime;
    case KEEP_SHORTEST: return a.components != b.components ? a.components < b.components : a.bytes < b.bytes;
    default: return false;
  }
}

// Arranges the `n` members of `m` in place; returns how many lead as
// reference files, or -1 when the group is not to be reported.
int arrange_one(member_facts* m, uint32_t n, int with_references) {
  uint32_t refs = 0;
  if (with_references) {
    // Reference files first, each part in its order.
    member_facts* rest = static_cast<member_facts*>(malloc(n * sizeof(member_facts)));
    if (rest == nullptr) return -2;
    uint32_t others = 0;
    for (uint32_t i = 0; i < n; i++) {
      if (m[i].flags & PLACE_REFERENCE) m[refs++] = m[i];
      else rest[others++] = m[i];
    }
    memcpy(m + refs, rest, others * sizeof(member_facts));
    free(rest);
    if (refs == 0 || others == 0) return -1;
  }
  uint32_t among = with_references ? refs : n;
  long kept = -1;
  for (uint32_t i = 0; i < among; i++)
    if (!(m[i].flags & PLACE_LINK) && (kept < 0 || better(m[i], m[kept]))) kept = long(i);
  // Under the default rule the order is the list's, as without arranging.
  if (kept > 0 && (keep_rule != KEEP_FIRST || with_references)) {
    member_facts k = m[kept];
    memmove(m + 1, m, size_t(kept) * sizeof(member_facts));
    m[0] = k;
  }
  return int(refs);
}

// Arranges every group of records/starts in place, dropping those not
// to be reported. 0 without memory.
int arrange_all(uint32_t count, int with_references) {
  uint32_t largest = 0;
  for (uint32_t g = 0; g < count; g++) largest = starts[g + 1] - starts[g] > largest ? starts[g + 1] - starts[g] : largest;
  auto* m = static_cast<member_facts*>(malloc((largest + 1) * sizeof(member_facts)));
  leading = static_cast<uint32_t*>(calloc(count + 1, sizeof(uint32_t)));
  if (m == nullptr || leading == nullptr) return free(m), 0;
  uint32_t out = 0, kept_groups = 0;
  for (uint32_t g = 0; g < count; g++) {
    uint32_t n = 0;
    for (uint32_t i = starts[g]; i < starts[g + 1]; i++) {
      list_record r;
      if (read_record(records[i], &r) != nullptr) m[n++] = facts_of(records[i], r);  // else said
    }
    int refs = n >= 2 ? arrange_one(m, n, with_references) : -1;
    if (refs == -2) return free(m), 0;
    if (refs < 0) continue;
    starts[kept_groups] = out;
    leading[kept_groups++] = uint32_t(refs);
    for (uint32_t i = 0; i < n; i++) records[out++] = m[i].record;
  }
  starts[kept_groups] = out;
  groups = kept_groups;
  free(m);
  return 1;
}

}  // namespace

bool groups_need_arranging() { return reference_count > 0 || keep_rule != KEEP_FIRST || from_report != nullptr; }

int arrange_given(uint32_t* given_records, uint32_t* given_starts, uint32_t group_count, int with_references) {
  release_arranged();
  records = given_records;
  starts = given_starts;
  references_count = with_references;
  if (arrange_all(group_count, with_references)) return 1;
  release_arranged();
  return 0;
}

int arrange_chains() {
  uint32_t total = 0, count = 0;
  for (uint32_t node = 0; node < node_count; node++) {
    if (!heads_chain(node)) continue;
    count++;
    for (uint32_t m = node; m != NO_NODE; m = node_list[m].twin) total++, node_list[m].reported = 1;
  }
  auto* rec = static_cast<uint32_t*>(malloc((size_t(total) + 1) * sizeof(uint32_t)));
  auto* st = static_cast<uint32_t*>(malloc((size_t(count) + 1) * sizeof(uint32_t)));
  for (uint32_t node = 0; node < node_count; node++) node_list[node].reported = 0;
  if (rec == nullptr || st == nullptr) return free(rec), free(st), 0;
  uint32_t n = 0, g = 0;
  for (uint32_t node = 0; node < node_count; node++) {
    if (!heads_chain(node)) continue;
    st[g++] = n;
    for (uint32_t m = node; m != NO_NODE; m = node_list[m].twin) rec[n++] = m, node_list[m].reported = 1;
  }
  st[g] = n;
  return arrange_given(rec, st, g, reference_count > 0);
}

bool groups_arranged() { return records != nullptr; }

bool groups_with_references() { return records != nullptr && references_count; }

void release_arranged() {
  free(records);
  free(starts);
  free(leading);
  records = starts = leading = nullptr;
  groups = 0;
}

bool first_group(group_cursor* c) {
  if (records != nullptr) {
    *c = {0, groups > 0 ? records[starts[0]] : NO_NODE, 0};
    return groups > 0;
  }
  for (uint32_t node = 0; node < node_count; node++) {
    if (!heads_chain(node)) continue;
    *c = {node, node, 0};
    return true;
  }
  return false;
}

bool next_group(group_cursor* c) {
  if (records != nullptr) {
    if (++c->group >= groups) return false;
    *c = {c->group, records[starts[c->group]], 0};
    return true;
  }
  for (uint32_t node = c->group + 1; node < node_count; node++) {
    if (!heads_chain(node)) continue;
    *c = {node, node, 0};
    return true;
  }
  return false;
}

void next_member(group_cursor* c) {
  c->at++;
  if (records != nullptr) {
    c->member = starts[c->group] + c->at < starts[c->group + 1] ? records[starts[c->group] + c->at] : NO_NODE;
    return;
  }
  node_list[c->member].reported = 1;
  c->member = node_list[c->member].twin;
}

uint32_t group_references(const group_cursor& c) { return records != nullptr ? leading[c.group] : 0; }
