#include "listfile/places.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/settings.h"
#include "listfile/references.h"
#include "walk/walk.h"

namespace {

// The walk under way, and whether the operand being walked lies under a
// reference folder (1), not (0), or cannot be told (-1).
int walking = WALKING_OPERANDS;
int file_operand = 0;  // the file about to be visited is a file operand
int operand_under_reference = 0;

listed_place place_of(const struct stat& st, const file_id& dir, uint32_t flags) {
  auto ns = [](const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return listed_place{uint64_t(st.st_dev), uint64_t(st.st_ino), ns(st.st_mtim), ns(st.st_ctim), dir.dev, dir.ino, flags};
}

// The flags of a file found outside the references' walks whose directory
// lies under a reference (1), not (0), or cannot be told (-1).
uint32_t reference_flags(const file_id& file, int under) {
  if (reference_count == 0) return 0;
  if (under == 1 || is_reference_file(file)) return PLACE_REFERENCE;
  return under < 0 ? PLACE_UNCERTAIN : 0;
}

// Whether the directory of the listed `path`, found as `dir` by its
// lookup, lies under a reference folder: 1, 0, or -1 when that cannot be
// told (it is no longer the directory the lookup found).
int list_dir_under_reference(const char* path, const file_id& dir) {
  int known = known_under_reference(dir);
  if (known != -2) return known;
  const char* slash = strrchr(path, '/');
  char* dir_path = slash == nullptr ? nullptr : strndup(path, slash == path ? 1 : size_t(slash - path));
  int fd = open(dir_path ? dir_path : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  free(dir_path);
  struct stat st;
  int under = -1;
  if (fd >= 0 && fstat(fd, &st) == 0 && uint64_t(st.st_dev) == dir.dev && uint64_t(st.st_ino) == dir.ino)
    under = dir_under_reference(fd, dir);
  if (fd >= 0) close(fd);
  return under;
}

}  // namespace

void set_walk_kind(int kind) { walking = kind; }

int walk_kind() { return walking; }

int check_walked_dir(int fd, const file_id& id, int kind) {
  if (walking != WALKING_OPERANDS) {
    // A reference given twice, or inside another, is listed once.
    if (kind == DIR_OF_FILE_OPERAND) return file_operand = 1;
    if (is_reference_dir(id)) return 0;
    note_reference_dir(id);
    return 1;
  }
  if (reference_count == 0) return 1;
  if (kind != DIR_OF_FILE_OPERAND && is_reference_dir(id)) return 0;
  if (kind != DIR_ENTERED) operand_under_reference = dir_under_reference(fd, id);
  return 1;
}

int place_of_walked(const struct stat& st, listed_place* out) {
  const file_id file = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
  const file_id& dir = walk_file_dir();
  uint32_t flags = walk_file_named_by_link() ? PLACE_LINK : 0;
  if (walking != WALKING_OPERANDS) {
    // Each name of a folder is met once; a file reference in a reference
    // folder, again.
    int again = file_operand && is_reference_dir(dir) && listed_by_references(file, dir);
    file_operand = 0;
    if (again) return 0;
    note_reference_file(file, dir);
    if (walking == NOTING_REFERENCES) return 0;
    flags |= PLACE_REFERENCE;
  } else {
    if (reference_count > 0 && listed_by_references(file, dir)) return 0;
    flags |= reference_flags(file, operand_under_reference);
  }
  *out = place_of(st, dir, flags);
  return 1;
}

int place_of_looked_up(const char* path, const struct stat& st, const file_id& dir, int is_link, int reference,
                       listed_place* out) {
  const file_id file = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
  if (!reference && reference_count > 0 && listed_by_references(file, dir)) return 0;
  uint32_t flags = is_link ? uint32_t(PLACE_LINK) : 0u;
  if (reference) flags |= PLACE_REFERENCE;
  else if (reference_count > 0)
    flags |= is_reference_file(file) ? uint32_t(PLACE_REFERENCE) : reference_flags(file, list_dir_under_reference(path, dir));
  *out = place_of(st, dir, flags);
  return 1;
}
