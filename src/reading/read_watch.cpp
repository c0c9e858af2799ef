#include "reading/read_watch.h"

#include <fcntl.h>

namespace {

thread_local const read_watch* watch = nullptr;
void (*after_open)(int fd) = nullptr;

// The listed status in every field; a btime the list did not keep is the
// file's own, taken from the first status.
bool same_file(const watched_member& m, const file_identity& now) {
  const file_identity& l = m.listed;
  return now.fs == l.fs && now.ino == l.ino && now.size == l.size && now.mtime == l.mtime &&
         now.ctime == l.ctime && (l.btime == 0 || now.btime == l.btime) && (!m.seen || now.btime == m.btime);
}

}  // namespace

void watch_listed(watched_member& m, const file_identity& listed, int64_t bucket_start) {
  m = watched_member{};
  m.listed = listed;
  m.btime = listed.btime;
  m.young = uint8_t(identity_young(listed, bucket_start));
  m.sound = listed.fs != 0;
}

void watch_unlisted(watched_member& m, uint64_t size) {
  m = watched_member{};
  m.listed.size = size;
  m.unlisted = 1;
}

int watch_settled(const watched_member& m) { return m.sound && m.seen && m.open == 0; }

void set_read_watch(const read_watch* w) { watch = w; }

const read_watch* current_read_watch() { return watch; }

void watch_member_opened(watched_member& m, int fd, const char* path) {
  if (m.unlisted) {
    listed_status listed;
    file_identity id{};
    if (listed_status_of(path, &listed)) identity_of_listed(listed, path, m.listed.size, &id);
    watch_listed(m, id, cache_clock_ns());
  }
  m.open++;
  // A lease is refused while any process has the file open for writing
  // or mapped writable, and broken by any that opens it so later.
  if (m.young && fcntl(fd, F_SETLEASE, F_RDLCK) != 0) m.sound = 0;
  if (after_open != nullptr) after_open(fd);
}

void watch_member_closing(watched_member& m, int fd) {
  if (m.open > 0) m.open--;
  if (m.listed.fs == 0 || m.differs) return;
  file_identity now;
  if (!identity_of_fd(fd, &now) || !same_file(m, now)) {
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
  if (watched_member* m = watch->find(watch->owner, record)) watch_member_opened(*m, fd, path);
}

void watch_closing(uint32_t record, int fd) {
  if (watch == nullptr) return;
  if (watched_member* m = watch->find(watch->owner, record)) watch_member_closing(*m, fd);
}

void set_watch_after_open(void (*hook)(int fd)) { after_open = hook; }
