#include "dircache/dir_cache.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/shortfall.h"
#include "dircache/dir_search.h"

namespace {

// The listing, in the order the directory search delivered it.
dir_entry* entries = nullptr;
uint32_t entry_count = 0;
uint32_t entry_capacity = 0;
char* names = nullptr;
size_t names_used = 0;
size_t names_capacity = 0;

// Open-addressed index over the case-folded names: slot = entry index + 1,
// 0 = empty. With linear probing and no deletions, entries whose folded
// names are equal meet a probe in the order they were added, so the first
// exact or case-insensitive match met is the first in listing order.
uint32_t* slots = nullptr;
uint32_t slot_mask = 0;  // slot count - 1; 0 when there is no table yet

char cached[512];
size_t cached_len = 0;
dir_search* search = nullptr;  // the loaded directory, open for on-demand stats

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

uint64_t folded_hash(std::string_view s) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : s) h = (h ^ fold(c)) * 1099511628211ull;
  return h ^ (h >> 29);
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

void index_entry(uint32_t i) {
  uint64_t h = folded_hash(dir_entry_name(&entries[i]));
  uint32_t s = uint32_t(h) & slot_mask;
  while (slots[s] != 0) s = (s + 1) & slot_mask;
  slots[s] = i + 1;
}

// Keeps the table at most half full; on failure the table stays as it was.
int grow_index(uint32_t wanted_entries) {
  if (slot_mask != 0 && wanted_entries <= (slot_mask + 1) / 2) return 1;
  uint64_t n = 64;
  while (n / 2 < wanted_entries) n *= 2;
  if (n > (uint64_t(1) << 32)) return 0;
  uint32_t* fresh = static_cast<uint32_t*>(calloc(size_t(n), sizeof(uint32_t)));
  if (fresh == nullptr) return 0;
  free(slots);
  slots = fresh;
  slot_mask = uint32_t(n - 1);
  for (uint32_t i = 0; i < entry_count; i++) index_entry(i);
  return 1;
}

}  // namespace

std::string_view dir_entry_name(const dir_entry* e) {
  return std::string_view(names + e->name_offset, e->name_length);
}

std::string_view cached_dir() { return std::string_view(cached, cached_len); }

void clear_dir_cache() {
  entry_count = 0;
  names_used = 0;
  if (slots != nullptr) memset(slots, 0, (size_t(slot_mask) + 1) * sizeof(uint32_t));
}

namespace {

dir_entry* append_entry(std::string_view name, uint64_t size, uint32_t state) {
  if (entry_count == UINT32_MAX - 1 || names_used + name.size() > UINT32_MAX) return nullptr;
  if (entry_count == entry_capacity) {
    uint32_t cap = entry_capacity ? entry_capacity * 2 : 256;
    if (cap < entry_capacity) cap = UINT32_MAX - 1;
    auto* grown = static_cast<dir_entry*>(realloc(entries, size_t(cap) * sizeof(dir_entry)));
    if (grown == nullptr) return nullptr;
    entries = grown;
    entry_capacity = cap;
  }
  if (names_used + name.size() > names_capacity) {
    size_t cap = names_capacity ? names_capacity : 8192;
    while (cap < names_used + name.size()) cap *= 2;
    char* grown = static_cast<char*>(realloc(names, cap));
    if (grown == nullptr) return nullptr;
    names = grown;
    names_capacity = cap;
  }
  if (!grow_index(entry_count + 1)) return nullptr;
  if (!name.empty()) memcpy(names + names_used, name.data(), name.size());
  dir_entry* e = &entries[entry_count];
  e->name_offset = uint32_t(names_used);
  e->name_length = uint32_t(name.size());
  e->size = size;
  e->state = state;
  names_used += name.size();
  index_entry(entry_count);
  entry_count++;
  return e;
}

}  // namespace

const dir_entry* add_dir_entry(std::string_view name, uint64_t size) {
  return append_entry(name, size, ENTRY_REGULAR);
}

namespace {

// Makes the entry's stat if it has not been made; true for a regular file.
bool is_regular(dir_entry* e) {
  if (e->state == ENTRY_UNKNOWN) {
    char name[512];
    std::string_view n = dir_entry_name(e);
    uint64_t size = 0;
    int regular = 0;
    if (search != nullptr && n.size() < sizeof name) {
      memcpy(name, n.data(), n.size());
      name[n.size()] = '\0';
      regular = dir_search_stat(search, name, &size);
    }
    e->size = size;
    e->state = regular ? ENTRY_REGULAR : ENTRY_OTHER;
  }
  return e->state == ENTRY_REGULAR;
}

}  // namespace

const dir_entry* find_dir_entry(std::string_view name) {
  if (entry_count == 0) return nullptr;
  uint32_t s = uint32_t(folded_hash(name)) & slot_mask;
  const dir_entry* first_folded = nullptr;
  for (; slots[s] != 0; s = (s + 1) & slot_mask) {
    dir_entry* e = &entries[slots[s] - 1];
    std::string_view listed = dir_entry_name(e);
    if (listed == name) {
      if (is_regular(e)) return e;
    } else if (first_folded == nullptr && equal_ignoring_case(listed, name) && is_regular(e)) {
      first_folded = e;
    }
  }
  return first_folded;
}

void load_dir(std::string_view dir) {
  clear_dir_cache();
  size_t n = dir.size() < sizeof cached - 1 ? dir.size() : sizeof cached - 1;
  memcpy(cached, dir.data(), n);
  cached[n] = '\0';
  cached_len = n;
  dir_search_close(search);
  search = dir_search_open(cached);
  if (search == nullptr) return;
  std::string_view name;
  while (dir_search_next(search, &name))
    if (append_entry(name, 0, ENTRY_UNKNOWN) == nullptr) {
      say_shortfall("cannot list %s: %s", cached, strerror(ENOMEM));  // the rest of it is unknown
      break;
    }
}

int get_file_size(const char* path, uint64_t* size_out) {
  std::string_view p(path);
  size_t slash = p.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view("./") : p.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (dir != cached_dir()) load_dir(dir);
  const dir_entry* e = find_dir_entry(name);
  if (e == nullptr) return 0;
  *size_out = e->size;
  return 1;
}
