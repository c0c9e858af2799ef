#include "reading/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/io.h"
#include "base/shortfall.h"
#include "content/content.h"
#include "budget/budget.h"
#include "paths/member_source.h"
#include "reading/read_watch.h"

namespace {

// Large files (reader.h) are read ahead sequentially once a read of at
// least STREAMING_READ bytes (a middle, a whole file) comes: their edges
// alone gain nothing from it.
constexpr size_t STREAMING_READ = 64 << 10;

std::atomic<uint64_t> bytes_read{0};
std::atomic<uint64_t> opens{0};

// Opens the path, giving back kept descriptors while the program is short
// of them: a regular file with its status in *st, or (st null) any file,
// as a regular one is opened. -1 with *error set when it cannot.
int open_path(const char* path, struct stat* st, give_back_fn give_back, void* owner, int* error) {
  for (;;) {
    int fd = st != nullptr ? open_regular_stat(path, st) : open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    opens.fetch_add(1, std::memory_order_relaxed);
    if (fd >= 0) return fd;
    *error = errno;
    if (!is_shortage(*error) || !give_back(owner)) return -1;
  }
}

void advise_streaming(member& x) {
  if (x.readahead != READAHEAD_PENDING) return;
  posix_fadvise(x.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  x.readahead = READAHEAD_SYSTEM;
}

}  // namespace

read_outcome rule_out(member& x, read_outcome outcome, int error) {
  x.outcome = outcome;
  x.error = error;
  return outcome;
}

void count_bytes_read(uint64_t bytes) { bytes_read.fetch_add(bytes, std::memory_order_relaxed); }

void count_open() { opens.fetch_add(1, std::memory_order_relaxed); }

read_outcome open_member(member& x, uint64_t size, member_source& source) {
  if (x.outcome != READ_OK) return read_outcome(x.outcome);
  if (x.fd >= 0) return READ_OK;
  const char* path = find_path(source, x.record);
  if (path == nullptr) return rule_out(x, READ_NO_RECORD, EIO);
  bool large = size >= LARGE_FILE;
  int error = 0;
  int fd = open_path(path, nullptr, source.give_back, source.owner, &error);
  if (fd < 0 && is_shortage(error)) {
    say_shortfall("cannot open %s: %s", path, strerror(error));
    return rule_out(x, READ_NO_ROOM, 0);
  }
  if (fd < 0) return rule_out(x, READ_UNOPENABLE, error);
  watch_opened(x.record, fd, path);
  x.fd = fd;
  x.counted = 0;
  x.unchecked = 1;
  x.readahead = large ? READAHEAD_PENDING : READAHEAD_SYSTEM;
  x.missed = 0;
  // Readahead that the edges of a file read by windows started would go
  // on to read it whole, however early it differs; other files are read
  // ahead from their first read, which spares their first long one a wait.
  if (large && x.windowed) posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  x.sparse = large ? SPARSE_UNKNOWN : 0;  // small files are read whatever their holes
  return READ_OK;
}

read_outcome open_member_as_is(member& x, member_source& source) {
  if (x.fd >= 0) return READ_OK;
  const char* path = find_path(source, x.record);
  if (path == nullptr) return READ_NO_RECORD;
  struct stat st;
  int error = 0;
  int fd = open_path(path, &st, source.give_back, source.owner, &error);
  if (fd < 0) return READ_UNOPENABLE;
  watch_opened(x.record, fd, path);
  x.fd = fd;
  x.counted = 0;
  x.unchecked = 0;
  x.readahead = READAHEAD_SYSTEM;
  x.missed = 0;
  return READ_OK;
}

void let_go(member& x, descriptor_use use) {
  if (x.fd < 0 || x.counted || use == DESCRIPTOR_HOLD) return;
  if (use == DESCRIPTOR_KEEP && descriptor_try_take()) {
    x.counted = 1;
    return;
  }
  watch_closing(x.record, x.fd);
  close(x.fd);
  x.fd = -1;
}

void close_member(member& x) {
  if (x.fd < 0) return;
  watch_closing(x.record, x.fd);
  close(x.fd);
  x.fd = -1;
  if (x.counted) descriptor_give();
  x.counted = 0;
}

// Whether a member of unknown holes has any, as its status says.
void note_holes(member& x, const struct stat& st, uint64_t size) {
  if (x.sparse == SPARSE_UNKNOWN) x.sparse = uint64_t(st.st_blocks) * 512 < size;
}

// What fstat says of an unchecked member after a read that ended with
// `error` (0 for none): READ_OK while it is a regular file of `size`
// bytes; a file that is no longer regular cannot be opened as one.
read_outcome check_by_fstat(member& x, uint64_t size, int error) {
  struct stat st;
  if (fstat(x.fd, &st) != 0) return rule_out(x, READ_FAILED, errno);
  note_holes(x, st, size);
  if (!S_ISREG(st.st_mode)) return rule_out(x, READ_UNOPENABLE, EINVAL);
  if (error != 0) return rule_out(x, READ_FAILED, error);
  if (uint64_t(st.st_size) != size) return rule_out(x, READ_DIFFERS, 0);
  return READ_OK;
}

// The first read of a member opened unchecked. A read that ends at the
// recorded length asks for one byte more, which comes only from a file
// that grew; any other read (and any of an empty file, which is never
// read) checks the length with fstat first, which also tells a device or
// a directory put in the file's place.
read_outcome read_unchecked(member& x, void* out, size_t len, uint64_t offset, uint64_t size) {
  x.unchecked = 0;
  int error = 0;
  if (len == 0 || offset + len != size) {
    read_outcome checked = check_by_fstat(x, size, 0);
    return checked == READ_OK ? read_member(x, out, len, offset, size) : checked;
  }
  unsigned char beyond;
  size_t got = pread_full_and_one(x.fd, out, len, &beyond, offset, &error);
  bytes_read.fetch_add(got, std::memory_order_relaxed);
  if (got == len && error == 0) return READ_OK;
  // Not what a regular file of `size` bytes gives: changed, unless fstat
  // says why not.
  read_outcome checked = check_by_fstat(x, size, error);
  return checked == READ_OK ? rule_out(x, READ_DIFFERS, 0) : checked;
}

read_outcome read_member(member& x, void* out, size_t len, uint64_t offset, uint64_t size) {
  if (x.unchecked) return read_unchecked(x, out, len, offset, size);
  if (len >= STREAMING_READ) advise_streaming(x);
  int error = 0;
  size_t got = pread_full(x.fd, out, len, offset, &error);
  bytes_read.fetch_add(got, std::memory_order_relaxed);
  if (error != 0) return rule_out(x, READ_FAILED, error);
  if (got != len) return rule_out(x, READ_DIFFERS, 0);
  return READ_OK;
}

read_outcome crc_member(member& x, uint64_t size, unsigned char* piece, size_t piece_len) {
  advise_streaming(x);
  uint32_t crc = 0;
  for (uint64_t done = 0; done < size;) {
    size_t want = size_t(size - done < piece_len ? size - done : piece_len);
    int error = 0;
    size_t got = pread_full(x.fd, piece, want, done, &error);
    bytes_read.fetch_add(got, std::memory_order_relaxed);
    crc = crc32_update(crc, piece, got);
    done += got;
    // As the literal checksum does: an error or an early end ends the data.
    if (got < want) break;
  }
  x.crc = crc;
  x.crc_known = 1;
  return READ_OK;
}

int is_hole(member& x, uint64_t offset, uint64_t len, uint64_t size) {
  if (x.sparse == SPARSE_UNKNOWN) {
    struct stat st;
    if (fstat(x.fd, &st) != 0) return 0;  // then the chunk is read, as any other
    note_holes(x, st, size);
  }
  if (!x.sparse) return 0;
  off_t data = lseek(x.fd, off_t(offset), SEEK_DATA);
  if (data < 0) return errno == ENXIO;  // no data after offset
  return uint64_t(data) >= offset + len;
}

uint64_t reader_bytes_read() { return bytes_read.load(); }

uint64_t reader_opens() { return opens.load(); }
