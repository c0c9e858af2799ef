#include "listfile/list_file.h"

#include <atomic>
#include <cstddef>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/io.h"
#include "base/settings.h"
#include "base/shortfall.h"

namespace {

constexpr uint32_t BLOCK_RECORDS = 128;  // 64 KiB of records per write or sequential read

int list_fd = -1;
char list_path[NAME_SIZE];
// Read by the signal handler, on any thread: set (release) only once
// list_path holds a created file, cleared before list_path changes.
std::atomic<int> list_path_live{0};
static_assert(std::atomic<int>::is_always_lock_free);
uint32_t record_count = 0;
std::atomic<int> read_failure_said{0};

// Appends not yet written, and the number of records already in the file.
list_record write_block[BLOCK_RECORDS];
uint32_t write_pending = 0;
uint32_t records_on_disk = 0;

// Records read ahead by a sequential scan: [read_first, read_first + read_n).
list_record read_block[BLOCK_RECORDS];
uint32_t read_first = 0;
uint32_t read_n = 0;
uint32_t last_read = UINT32_MAX;

uint64_t record_offset(uint32_t index) { return uint64_t(index) * RECORD_SIZE; }

// Reads up to `len` bytes at `offset`; returns the count read before the
// end of the file or an error. A record that should be there and is not
// (an error, or the file cut short) makes the report incomplete: said
// once for the run.
std::atomic<uint64_t> direct_reads{0};

size_t read_at(void* buf, size_t len, uint64_t offset) {
  int err = 0;
  size_t got = pread_full(list_fd, buf, len, offset, &err);
  if (got < len && read_failure_said.exchange(1) == 0)
    say_shortfall("cannot read list file %s: %s", list_path, err ? strerror(err) : "file cut short");
  return got;
}

// Signals stay blocked while the list file exists but its name is not yet
// (or no longer) published to the handler, so that none can end the
// process in between and leave the file behind.
void block_signals(sigset_t* saved) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, saved);
}

void restore_signals(const sigset_t* saved) { pthread_sigmask(SIG_SETMASK, saved, nullptr); }

}  // namespace

uint64_t record_size(const list_record& r) {
  uint64_t lo = uint64_t(r.size_lo[0]) | uint64_t(r.size_lo[1]) << 8 |
                uint64_t(r.size_lo[2]) << 16 | uint64_t(r.size_lo[3]) << 24;
  uint64_t hi = uint64_t(r.size_hi[0]) | uint64_t(r.size_hi[1]) << 8 |
                uint64_t(r.size_hi[2]) << 16 | uint64_t(r.size_hi[3]) << 24;
  return hi << 32 | lo;
}

void set_record_size(list_record& r, uint64_t size) {
  for (int i = 0; i < 4; i++) {
    r.size_lo[i] = static_cast<unsigned char>(size >> (8 * i));
    r.size_hi[i] = static_cast<unsigned char>(size >> (32 + 8 * i));
  }
}

namespace {

static_assert(1 + sizeof(listed_status) == LISTED_STATUS_BYTES);
// A place's four first fields are a status's.
static_assert(offsetof(listed_status, btime) == offsetof(listed_place, dir_dev));

// Whether a listed status fits after a path of `len` bytes.
bool status_fits(size_t len) { return len + 1 + LISTED_STATUS_BYTES <= NAME_SIZE; }

int64_t ns_of(const struct timespec& t) { return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

}  // namespace

int list_keeps_statuses() { return use_cache && !verbose; }

int list_keeps_places = 0;

namespace {

// The bytes of a place after the terminator: a byte 2 and the fields.
constexpr size_t PLACE_BYTES = 1 + 6 * 8 + 4;
static_assert(PLACE_BYTES == 53);

bool place_fits(size_t len) { return len + 1 + PLACE_BYTES <= NAME_SIZE; }

// The places of records whose paths leave no room for them, in record
// order.
struct long_place {
  uint32_t index;
  listed_place place;
};
long_place* long_places = nullptr;
uint32_t long_count = 0, long_room = 0;

int keep_long_place(uint32_t index, const listed_place& place) {
  if (long_count == long_room) {
    uint32_t room = long_room ? 2 * long_room : 64;
    auto* grown = static_cast<long_place*>(realloc(long_places, size_t(room) * sizeof(long_place)));
    if (grown == nullptr) return 0;
    long_places = grown;
    long_room = room;
  }
  long_places[long_count++] = {index, place};
  return 1;
}

}  // namespace

int append_placed_record(const list_record& record, const listed_place& place) {
  size_t len = strnlen(record.name, NAME_SIZE);
  if (place_fits(len)) {
    list_record placed = record;
    placed.name[len + 1] = 2;
    memcpy(placed.name + len + 2, &place, 6 * 8);
    memcpy(placed.name + len + 2 + 6 * 8, &place.flags, 4);
    return append_record(placed);
  }
  if (!keep_long_place(record_count, place)) {
    say_shortfall("not enough memory to keep where %s was found", record.name);
    return 0;
  }
  if (append_record(record)) return 1;
  long_count--;
  return 0;
}

int place_of_record(uint32_t index, const list_record& record, listed_place* out) {
  size_t len = strnlen(record.name, NAME_SIZE);
  if (place_fits(len)) {
    if (record.name[len + 1] != 2) return 0;
    *out = {};
    memcpy(out, record.name + len + 2, 6 * 8);
    memcpy(&out->flags, record.name + len + 2 + 6 * 8, 4);
    return 1;
  }
  uint32_t lo = 0, hi = long_count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (long_places[mid].index < index) lo = mid + 1;
    else hi = mid;
  }
  if (lo == long_count || long_places[lo].index != index) return 0;
  *out = long_places[lo].place;
  return 1;
}

void put_listed_status(char* name, size_t len, const struct stat& st, int64_t btime) {
  if (list_keeps_places || !list_keeps_statuses() || !status_fits(len)) return;
  listed_status s{uint64_t(st.st_dev), uint64_t(st.st_ino), ns_of(st.st_mtim), ns_of(st.st_ctim), btime};
  name[len + 1] = 1;
  memcpy(name + len + 2, &s, sizeof s);
}

int listed_status_of(const char* name, listed_status* out) {
  size_t len = strnlen(name, NAME_SIZE);
  if (!list_keeps_statuses()) return 0;
  if (place_fits(len) && name[len + 1] == 2) {
    // The place's fields after the four are no birth time.
    memcpy(out, name + len + 2, 4 * 8);
    out->btime = BTIME_UNKNOWN;
    return 1;
  }
  if (!status_fits(len) || name[len + 1] != 1) return 0;
  memcpy(out, name + len + 2, sizeof *out);
  return 1;
}

int open_list() {
  const char* dir = getenv("TMP");
  if (dir == nullptr || *dir == '\0') dir = getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') dir = "/tmp";
  size_t len = strlen(dir);
  const char* sep = dir[len - 1] == '/' ? "" : "/";
  char path[NAME_SIZE];
  int n = snprintf(path, sizeof path, "%s%ssrvXXXXXX", dir, sep);
  int fd = -1;
  sigset_t saved;
  block_signals(&saved);
  if (n > 0 && size_t(n) < sizeof path) fd = mkostemp(path, O_CLOEXEC);
  if (fd >= 0) {
    memcpy(list_path, path, size_t(n) + 1);
    list_path_live.store(1, std::memory_order_release);
  }
  restore_signals(&saved);
  if (fd < 0) {
    fputs("failed to create list file\n", stderr);
    return 0;
  }
  list_fd = fd;
  read_failure_said = 0;
  record_count = 0;
  write_pending = 0;
  records_on_disk = 0;
  read_n = 0;
  last_read = UINT32_MAX;
  return 1;
}

int flush_list() {
  if (write_pending == 0) return 1;
  const char* p = reinterpret_cast<const char*>(write_block);
  size_t len = size_t(write_pending) * RECORD_SIZE;
  uint64_t offset = record_offset(records_on_disk);
  int err = 0;
  size_t done = write_full(list_fd, p, len, offset, &err);
  uint32_t whole = uint32_t(done / RECORD_SIZE);
  records_on_disk += whole;
  if (done < len) {
    // Keep only whole records; what did not reach the file is lost.
    if (ftruncate(list_fd, off_t(record_offset(records_on_disk))) != 0) {
      // Nothing more can be done: the caller reports the failed write.
    }
    record_count = records_on_disk;
    write_pending = 0;
    return 0;
  }
  write_pending = 0;
  return 1;
}

int append_record(const list_record& record) {
  if (list_fd < 0 || record_count == UINT32_MAX) return 0;
  if (write_pending == BLOCK_RECORDS && !flush_list()) return 0;
  write_block[write_pending++] = record;
  record_count++;
  return 1;
}

list_record* read_record(uint32_t index, list_record* buffer) {
  if (index >= record_count) return nullptr;
  if (write_pending != 0 && !flush_list()) return nullptr;
  if (index >= record_count) return nullptr;
  if (index - read_first >= read_n || index < read_first) {
    // A scan in index order reads ahead a block; any other access reads
    // just the record it needs.
    bool sequential = index == last_read + 1;
    uint32_t want = sequential ? BLOCK_RECORDS : 1;
    if (want > record_count - index) want = record_count - index;
    size_t got = read_at(read_block, size_t(want) * RECORD_SIZE, record_offset(index));
    read_first = index;
    read_n = uint32_t(got / RECORD_SIZE);
    if (read_n == 0) return nullptr;
  }
  last_read = index;
  memcpy(buffer, &read_block[index - read_first], RECORD_SIZE);
  return buffer;
}

uint32_t read_records_direct(uint32_t first, uint32_t count, list_record* buffer) {
  if (first >= records_on_disk) return 0;
  if (count > records_on_disk - first) count = records_on_disk - first;
  uint32_t got = uint32_t(read_at(buffer, size_t(count) * RECORD_SIZE, record_offset(first)) / RECORD_SIZE);
  direct_reads.fetch_add(got, std::memory_order_relaxed);
  return got;
}

uint64_t records_read_direct() { return direct_reads.load(); }

uint32_t read_records_unsaid(uint32_t first, uint32_t count, list_record* buffer) {
  if (first >= records_on_disk) return 0;
  if (count > records_on_disk - first) count = records_on_disk - first;
  int err = 0;
  return uint32_t(pread_full(list_fd, buffer, size_t(count) * RECORD_SIZE, record_offset(first), &err) / RECORD_SIZE);
}

void close_list() {
  if (list_fd >= 0) close(list_fd);
  list_fd = -1;
  sigset_t saved;
  block_signals(&saved);
  if (list_path_live.load()) unlink(list_path);
  list_path_live = 0;
  restore_signals(&saved);
  list_path[0] = '\0';
  record_count = 0;
  write_pending = 0;
  records_on_disk = 0;
  read_n = 0;
  free(long_places);
  long_places = nullptr;
  long_count = long_room = 0;
}

uint32_t list_record_count() { return record_count; }

const char* list_file_path() { return list_path_live.load() ? list_path : ""; }

void remove_list_file_now() {
  if (list_path_live.load(std::memory_order_acquire)) unlink(list_path);
}

void keep_list_file() { list_path_live = 0; }
