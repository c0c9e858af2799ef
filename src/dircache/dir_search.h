// Directory search: the platform's listing of one directory's files.
// The listing names the entries that may be regular files (readdir types
// regular, link or unknown), in the directory's own (readdir) order; an
// entry counts as a listed file when stat() of it, following symbolic
// links, says it is a regular file, with that stat's size. Directories,
// links to directories, dangling links, FIFOs, sockets and devices never
// count. The stat is made on demand, for the names that are looked up.
#pragma once

#include <cstdint>
#include <string_view>

struct dir_search;

// Starts listing `dir` (a directory text such as "data/" or "./").
// Returns null when the directory cannot be opened.
dir_search* dir_search_open(const char* dir);

// Delivers the next entry that may be a regular file: 1 with `name` set
// (valid until the next call), 0 at the end of the listing.
int dir_search_next(dir_search* search, std::string_view* name);

// After the listing, while the search is open: 1 with the size when the
// entry `name` (zero-terminated) of the directory is a regular file.
int dir_search_stat(dir_search* search, const char* name, uint64_t* size);

void dir_search_close(dir_search* search);
