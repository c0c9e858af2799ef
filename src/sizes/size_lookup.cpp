#include "sizes/size_lookup.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

// The answers that mean "no such regular file here", as opposed to a
// lookup that could not be made.
bool names_nothing(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == ELOOP || error == ENAMETOOLONG;
}

}  // namespace

int get_file_status(const char* path, struct stat* st) {
  size_t len = strlen(path);
  // An empty name part never names a file, whatever the directory is.
  if (len == 0 || path[len - 1] == '/') return 0;
  // One stat of the whole path. With the kernel's name cache warm it costs
  // little more than a lookup relative to a kept directory descriptor on a
  // list grouped by directory, and less on any other order; it keeps no
  // descriptors and sees every change made while the list is read.
  if (stat(path, st) != 0) return names_nothing(errno) ? 0 : -1;
  return S_ISREG(st->st_mode) ? 1 : 0;
}

int get_file_size(const char* path, uint64_t* size_out) {
  struct stat st;
  int found = get_file_status(path, &st);
  if (found == 1) *size_out = uint64_t(st.st_size);
  return found;
}
