// Size lookup through a one-directory cache. The size of a listed file is
// taken from a listing of its whole directory, which is kept until a path
// in a different directory text arrives; a file list grouped by directory
// costs one listing per directory. The cache owns its entries and names.
#pragma once

#include <cstdint>
#include <string_view>

struct dir_entry {
  uint32_t name_offset;  // into the cache's name store
  uint32_t name_length;
  uint64_t size;         // valid when `state` is ENTRY_REGULAR
  uint32_t state;        // ENTRY_UNKNOWN until its stat has been made
};

enum { ENTRY_UNKNOWN, ENTRY_REGULAR, ENTRY_OTHER };

// Looks up `path` (zero-terminated). Returns 1 and stores the size when the
// path names a listed regular file, 0 otherwise with `size_out` untouched.
// The directory part is everything up to the last '/', "./" when empty;
// it is compared as text with the cached directory, so "data/" and
// "./data/" are two directories.
int get_file_size(const char* path, uint64_t* size_out);

// Replaces the cache with the listing of `dir`. `cached_dir` takes the
// text whatever the outcome; an unlistable directory leaves the cache empty.
void load_dir(std::string_view dir);

// Empties the cache.
void clear_dir_cache();

// Appends a regular file's entry in listing order. Returns it (valid until
// the next add or clear), or null when it cannot be allocated.
const dir_entry* add_dir_entry(std::string_view name, uint64_t size);

// Among the entries that are regular files: the one whose name equals
// `name` byte for byte; if none, the first in listing order equal to it
// ignoring ASCII case; else null. Entries of the loaded directory are
// stat'ed here, on first meeting, rather than when listed.
const dir_entry* find_dir_entry(std::string_view name);

std::string_view dir_entry_name(const dir_entry* entry);

// The directory text whose listing the cache holds ("" before the first).
std::string_view cached_dir();
