/*
 * Opens one directory, reads and sorts its entries, and takes their statuses piece by piece.
 * read_listing opens a subdirectory through its parent's descriptor and hands it to read_opened,
 * which sizes the pieces that take_statuses then fills. Errors are stored in the node or the
 * result, not reported. Nothing here takes a lock, so the caller must keep two threads off the
 * same listing or piece.
 */
#include "walk/dir_node.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/born_status.h"
#include "base/settings.h"
#include "walk/read_dir.h"

namespace {

const char* entry_name(const dir_node* d, uint32_t j) { return listing_name(d->listing, j); }

// Past the node's own key comes the piece's even number: piece 1 gives 512, after the subdirectory
// at entry 255 (511) and before the one at 256 (513).
uint32_t key_at(const task& t, size_t i) {
  return i < t.node->key.size() ? t.node->key[i] : 2 * t.piece * PIECE_ENTRIES;
}

// A subdirectory at entry `j`, its place in the walk after the entry.
dir_node* new_child(dir_node* d, uint32_t j, const entry_result& r) {
  auto* c = new dir_node;
  c->parent = d;
  c->at = j;
  c->depth = d->depth + 1;
  c->alone = d->alone || c->depth > AHEAD_DEPTH_MOST;
  if (!c->alone) {
    c->key.reserve(d->key.size() + 1);
    c->key = d->key;
    c->key.push_back(2 * j + 1);
  }
  c->device = d->device;
  c->has_known = d->listing.items[j].type != DT_DIR;
  c->known_dev = r.st.st_dev;
  return c;
}

}  // namespace

bool walk_order::operator()(const task& a, const task& b) const {
  size_t la = a.node->key.size() + (a.piece != LISTING), lb = b.node->key.size() + (b.piece != LISTING);
  for (size_t i = 0; i < std::min(la, lb); i++) {
    uint32_t x = key_at(a, i), y = key_at(b, i);
    if (x != y) return x < y;
  }
  // With one key a prefix of the other, the shorter goes first: a directory's reading precedes its
  // pieces and everything below it.
  return la < lb;
}

void close_open_dir(const open_dir& d) {
  if (d.reader != nullptr) closedir(d.reader);
  else close(d.fd);
}

void read_opened(dir_node* d, int fd) {
  DIR* reader = fdopendir(fd);
  if (reader == nullptr) {
    d->open_err = errno;
    close(fd);
    return;
  }
  if (!read_dir_items(reader, d->listing)) d->read_err = errno;
  // The duplicate outlives closedir, which closes `fd` itself.
  d->fd = d->spare ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (d->fd >= 0) {
    closedir(reader);
  } else {
    d->fd = fd;
    d->reader = reader;
  }
  sort_for_walk(d->listing);
  // Rounded up: 257 entries make two pieces, an empty directory none.
  d->pieces = std::vector<piece>((d->listing.count + PIECE_ENTRIES - 1) / PIECE_ENTRIES);
}

void read_listing(dir_node* d) {
  int parent_fd = d->parent->fd;
  const char* name = entry_name(d->parent, d->at);
  if (one_file_system) {
    struct stat st;
    dev_t dev = d->has_known ? d->known_dev : d->device;
    // If this status fails, `dev` stays the operand's, and the open below records the error.
    if (!d->has_known && fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT) == 0) dev = st.st_dev;
    if (dev != d->device) {
      d->skipped = 1;
      return;
    }
  }
  int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) d->open_err = errno;
  else read_opened(d, fd);
}

void take_statuses(dir_node* d, uint32_t p, int depth_most) {
  uint32_t first = p * PIECE_ENTRIES, end = std::min(d->listing.count, first + PIECE_ENTRIES);
  d->pieces[p].results = std::make_unique<entry_result[]>(end - first);
  entry_result* r = d->pieces[p].results.get();
  int fd = d->fd;
  for (uint32_t j = first; j < end; j++, r++) {
    r->err = 0;
    r->child = nullptr;
    unsigned char type = d->listing.items[j].type;
    bool statted = type == DT_REG || type == DT_UNKNOWN;
    if (statted && status_with_birth(fd, entry_name(d, j), AT_SYMLINK_NOFOLLOW, &r->st, &r->btime) != 0) r->err = errno;
    bool is_dir = type == DT_DIR || (statted && r->err == 0 && S_ISDIR(r->st.st_mode));
    if (is_dir && d->depth < depth_most) r->child = new_child(d, j, *r);
  }
}

