#include "listfile/references.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "base/shortfall.h"

namespace {

// An open-addressed table of identities with a value each, at most half
// full; {0, 0} marks a free slot. Several entries may share a key.
struct id_entry {
  file_id key;
  file_id value;
};
struct id_table {
  id_entry* slots = nullptr;
  uint64_t mask = 0, used = 0;
};

bool is_free(const id_entry& e) { return e.key.dev == 0 && e.key.ino == 0; }

int grow(id_table& t) {
  uint64_t cap = t.slots ? 2 * (t.mask + 1) : 1024;
  auto* slots = static_cast<id_entry*>(calloc(cap, sizeof(id_entry)));
  if (slots == nullptr) return 0;
  for (uint64_t i = 0; t.slots && i <= t.mask; i++) {
    if (is_free(t.slots[i])) continue;
    uint64_t j = hash_id(t.slots[i].key) & (cap - 1);
    while (!is_free(slots[j])) j = (j + 1) & (cap - 1);
    slots[j] = t.slots[i];
  }
  free(t.slots);
  t.slots = slots;
  t.mask = cap - 1;
  return 1;
}

// Adds {key, value}; 0 without memory.
int add(id_table& t, const file_id& key, const file_id& value) {
  if (2 * (t.used + 1) > t.mask + 1 && !grow(t)) return 0;
  uint64_t i = hash_id(key) & t.mask;
  while (!is_free(t.slots[i])) i = (i + 1) & t.mask;
  t.slots[i] = {key, value};
  t.used++;
  return 1;
}

// The entry of `key` (with `value`, unless `any_value`), or null.
const id_entry* find(const id_table& t, const file_id& key, const file_id& value, bool any_value) {
  if (t.slots == nullptr) return nullptr;
  for (uint64_t i = hash_id(key) & t.mask; !is_free(t.slots[i]); i = (i + 1) & t.mask)
    if (same_id(t.slots[i].key, key) && (any_value || same_id(t.slots[i].value, value))) return &t.slots[i];
  return nullptr;
}

id_table files;  // reference file -> the folder it was found in
id_table dirs;   // reference folder -> {0, 1}
id_table known;  // a directory looked up -> {0, 1} under a reference, {0, 2} not

const file_id UNDER = {0, 1}, NOT_UNDER = {0, 2};

int said_no_memory = 0;
int no_memory() {
  if (!said_no_memory) say_shortfall("not enough memory to tell the reference files");
  said_no_memory = 1;
  return 0;
}

}  // namespace

int note_reference_dir(const file_id& dir) {
  if (find(dirs, dir, UNDER, true)) return 1;
  return add(dirs, dir, UNDER) || no_memory();
}

int note_reference_file(const file_id& file, const file_id& dir) {
  if (find(files, file, dir, false)) return 1;
  return add(files, file, dir) || no_memory();
}

bool listed_by_references(const file_id& file, const file_id& dir) { return find(files, file, dir, false) != nullptr; }

bool is_reference_dir(const file_id& dir) { return find(dirs, dir, UNDER, true) != nullptr; }

bool is_reference_file(const file_id& file) { return find(files, file, file, true) != nullptr; }

int known_under_reference(const file_id& dir) {
  if (is_reference_dir(dir)) return 1;
  if (const id_entry* e = find(known, dir, dir, true)) return same_id(e->value, UNDER);
  return -2;
}

int dir_under_reference(int fd, const file_id& dir) {
  // Up the chain to the first directory whose answer is known, or the
  // root; then every directory met gets the answer.
  file_id chain[256];
  int depth = 0, answer = 0, up = -1;
  file_id at = dir;
  for (;;) {
    if (is_reference_dir(at)) {
      answer = 1;
      break;
    }
    if (const id_entry* e = find(known, at, at, true)) {
      answer = same_id(e->value, UNDER);
      break;
    }
    if (depth < 256) chain[depth++] = at;
    int next = openat(up >= 0 ? up : fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (up >= 0) close(up);
    up = next;
    struct stat st;
    if (up < 0 || fstat(up, &st) != 0) {
      answer = -1;
      break;
    }
    file_id parent = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
    if (same_id(parent, at)) break;  // the root: no reference above
    at = parent;
  }
  if (up >= 0) close(up);
  if (answer < 0) return -1;
  for (int i = 0; i < depth; i++)
    if (!add(known, chain[i], answer ? UNDER : NOT_UNDER)) return no_memory(), -1;
  return answer;
}

void forget_references() {
  for (id_table* t : {&files, &dirs, &known}) {
    free(t->slots);
    *t = {};
  }
  said_no_memory = 0;
}
