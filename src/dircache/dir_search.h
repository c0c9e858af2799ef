// Directory search: the platform's listing of one directory's files.
// An entry is delivered when stat() of it, following symbolic links, says
// it is a regular file; its size is that stat's. Directories, links to
// directories, dangling links, FIFOs, sockets and devices are not
// delivered. Entries come in the directory's own (readdir) order.
#pragma once

#include <cstdint>
#include <string_view>

struct dir_search;

struct dir_found {
  std::string_view name;  // valid until the next dir_search_next or close
  uint64_t size;
};

// Starts listing `dir` (a directory text such as "data/" or "./").
// Returns null when the directory cannot be opened.
dir_search* dir_search_open(const char* dir);

// Delivers the next regular file: 1 with `found` filled, 0 at the end.
int dir_search_next(dir_search* search, dir_found* found);

void dir_search_close(dir_search* search);
