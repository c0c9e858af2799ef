#include "reading/read_watch.h"

#include <fcntl.h>

namespace {

thread_local const read_watch* watch = nullptr;
void (*after_open)(int fd) = nullptr;

// The listed status in every field; a btime the list did not keep is the
// file's own, taken from the first status.
bool same_file(const watched_member& m, const file_identity& now, uint64_t size) {
  return now.fs == m.fs && now.ino == m.ino && now.size == size && now.mtime == m.mtime && now.ctime == m.ctime &&
         (m.btime == 0 || now.btime == m.btime);
}

}  // namespace

void watch_listed(watched_member& m, const file_identity& listed, int64_t bucket_start) {
  m = watched_member{};
  m.ino = listed.ino;
  m.mtime = listed.mtime;
  m.ctime = listed.ctime;
  m.btime = listed.btime;
  m.fs = listed.fs;
  m.young = identity_young(listed, bucket_start) ? 1 : 0;
  m.sound = listed.fs != 0 ? 1 : 0;
}

void watch_unlisted(watched_member& m) {
  m = watched_member{};
  m.unlisted = 1;
}

file_identity watched_identity(const watched_member& m, uint64_t size) {
  return file_identity{m.fs, m.ino, m.btime, m.mtime, m.ctime, size};
}

int watch_settled(const watched_member& m) { return m.sound && m.seen && m.open == 0; }

void set_read_watch(const read_watch* w) { watch = w; }

const read_watch* current_read_watch() { return watch; }

void watch_member_opened(watched_member& m, int fd, const char* path, uint64_t size) {
  if (m.unlisted) {
    listed_status listed;
    file_identity id{};
    if (listed_status_of(path, &listed)) identity_of_listed(listed, path, size, &id);
    watch_listed(m, id, cache_clock_ns());
  }
  m.open++;
  // A lease is refused while any process has the file open for writing
  // or mapped writable, and broken by any that opens it so later.
  if (m.young && fcntl(fd, F_SETLEASE, F_RDLCK) != 0) m.sound = 0;
  if (after_open != nullptr) after_open(fd);
}

void watch_member_closing(watched_member& m, int fd, uint64_t size) {
  if (m.open > 0) m.open--;
  if (m.fs == 0 || m.differs) return;
  file_identity now;
  if (!identity_of_fd(fd, &now) || !same_file(m, now, size)) {
    m.sound = 0;
    m.differs = 1;
    return;
  }
  if (m.young && fcntl(fd, F_GETLEASE) != F_RDLCK) m.sound = 0;
  m.btime = now.btime;
  m.seen = 1;
}

void watch_opened(uint32_t record, int fd, const char* path) {
  if (watch == nullptr) return;
  if (watched_member* m = watch->find(watch->owner, record)) watch_member_opened(*m, fd, path, watch->size);
}

void watch_closing(uint32_t record, int fd) {
  if (watch == nullptr) return;
  if (watched_member* m = watch->find(watch->owner, record)) watch_member_closing(*m, fd, watch->size);
}

void set_watch_after_open(void (*hook)(int fd)) { after_open = hook; }
