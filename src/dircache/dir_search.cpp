#include "dircache/dir_search.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

struct dir_search {
  DIR* dir;
};

namespace {
dir_search the_search;  // one search at a time, as the cache needs
}

dir_search* dir_search_open(const char* dir) {
  DIR* d = opendir(dir);
  if (d == nullptr) return nullptr;
  the_search.dir = d;
  return &the_search;
}

int dir_search_next(dir_search* search, std::string_view* name) {
  while (dirent* e = readdir(search->dir)) {
    // Entries whose type is known not to be a regular file or a link can
    // never count; a FIFO or device is never opened either way.
    unsigned char t = e->d_type;
    if (t != DT_REG && t != DT_LNK && t != DT_UNKNOWN) continue;
    *name = std::string_view(e->d_name, strlen(e->d_name));
    return 1;
  }
  return 0;
}

int dir_search_stat(dir_search* search, const char* name, uint64_t* size) {
  struct stat st;
  if (fstatat(dirfd(search->dir), name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return 0;
  *size = uint64_t(st.st_size);
  return 1;
}

void dir_search_close(dir_search* search) {
  if (search != nullptr && search->dir != nullptr) closedir(search->dir);
  if (search != nullptr) search->dir = nullptr;
}
