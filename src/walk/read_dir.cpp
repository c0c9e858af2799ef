#include "walk/read_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "walk/walk.h"

struct dirent* (*walk_read_dir)(DIR* dir) = readdir;

namespace {

constexpr size_t INODE_ORDER_ABOVE = 10000;

}  // namespace

int read_dir_items(DIR* dir, std::vector<dir_item>& items, std::vector<char>& names) {
  for (;;) {
    errno = 0;
    struct dirent* e = walk_read_dir(dir);
    if (e == nullptr) return errno == 0;
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    items.push_back(dir_item{e->d_ino, uint32_t(names.size()), e->d_type});
    names.insert(names.end(), n, n + strlen(n) + 1);
  }
}

void sort_for_walk(std::vector<dir_item>& items) {
  if (items.size() > INODE_ORDER_ABOVE)
    std::stable_sort(items.begin(), items.end(), [](const dir_item& a, const dir_item& b) { return a.inode < b.inode; });
}
