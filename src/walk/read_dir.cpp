#include "walk/read_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "walk/walk.h"

struct dirent* (*walk_read_dir)(DIR* dir) = readdir;

namespace {

constexpr size_t INODE_ORDER_ABOVE = 10000;
constexpr uint32_t FIRST_ITEMS = 64;
constexpr size_t FIRST_NAMES = 1024;

// Room for one item more; 0 when it cannot be had.
int room_for_item(dir_listing& l) {
  if (l.count < l.room) return 1;
  if (l.room >= UINT32_MAX / 2) return 0;
  uint32_t room = l.room == 0 ? FIRST_ITEMS : 2 * l.room;
  auto* items = static_cast<dir_item*>(realloc(l.items, size_t(room) * sizeof(dir_item)));
  if (items == nullptr) return 0;
  l.items = items;
  l.room = room;
  return 1;
}

// Room for `len` bytes more of names; 0 when it cannot be had, or when
// the names would pass what an item's offset can reach.
int room_for_name(dir_listing& l, size_t len) {
  if (l.names_room - l.names_used >= len) return 1;
  size_t room = l.names_room == 0 ? FIRST_NAMES : l.names_room;
  while (room - l.names_used < len) room *= 2;
  if (room > size_t(UINT32_MAX)) return 0;
  auto* names = static_cast<char*>(realloc(l.names, room));
  if (names == nullptr) return 0;
  l.names = names;
  l.names_room = room;
  return 1;
}

}  // namespace

void listing_free(dir_listing& l) {
  free(l.items);
  free(l.names);
  l = dir_listing{};
}

int read_dir_items(DIR* dir, dir_listing& l) {
  for (;;) {
    errno = 0;
    struct dirent* e = walk_read_dir(dir);
    if (e == nullptr) return errno == 0;
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    size_t len = strlen(n) + 1;
    if (!room_for_item(l) || !room_for_name(l, len)) {
      errno = ENOMEM;
      return 0;
    }
    l.items[l.count++] = dir_item{e->d_ino, uint32_t(l.names_used), e->d_type};
    memcpy(l.names + l.names_used, n, len);
    l.names_used += len;
  }
}

void sort_for_walk(dir_listing& l) {
  // stable_sort merges in place when it cannot have a buffer.
  if (l.count > INODE_ORDER_ABOVE)
    std::stable_sort(l.items, l.items + l.count, [](const dir_item& a, const dir_item& b) { return a.inode < b.inode; });
}
