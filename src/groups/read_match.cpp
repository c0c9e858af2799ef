#include "groups/read_match.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include "base/io.h"
#include "content/content.h"
#include "listfile/list_file.h"

namespace {

// Same-size files mostly differ in their first or last bytes (headers,
// trailers, appended data); those are read first, in one opening of the
// file, and the middle after.
constexpr uint64_t EDGE = 4096;
constexpr uint64_t FIRST_MIDDLE_CHUNK = 64 * 1024;
constexpr uint64_t MAX_CHUNK = 1 << 20;
// The chunks of all members of a set together stay about this small, so
// that the copies out of the page cache land in the processor's cache:
// larger chunks read no faster and compare slower.
constexpr uint64_t CACHE_TARGET = 512 << 10;
constexpr uint64_t EDGES_TARGET = 256 << 10;
// The most bytes of one range held for all members of a set at once; a
// set too large for even an EDGE each is split by hashes instead and
// verified by comparison at the end.
constexpr uint64_t DEFAULT_SPLIT_BUDGET = 32 << 20;
uint64_t split_budget = DEFAULT_SPLIT_BUDGET;
// A set that was split by hashes and has become small enough starts over
// with exact splits while it has read no more than this.
constexpr uint64_t RESTART_LIMIT = 1 << 20;
constexpr size_t PIECE = 256 << 10;
constexpr int MAX_THREADS = 8;

// STAGE_EDGES reads the first and the last EDGE bytes (the whole file when
// it is no longer than 4 EDGE); STAGE_MIDDLE goes on between them.
enum { STAGE_EDGES, STAGE_MIDDLE, STAGE_DONE };

// One or two parts of a file read as one unit; with `at_end` the last part
// ends at the recorded size and one more byte must not be there.
struct range {
  uint64_t offset[2];
  uint64_t len[2];
  int at_end;
  uint64_t total() const { return len[0] + len[1]; }
};
enum { READ_OK, READ_FAILED, READ_ABORT };

constexpr uint32_t DROPPED = UINT32_MAX;

struct member {
  file_node* node;
  uint64_t hash;
  uint32_t rank;  // tells apart different contents of equal hash; DROPPED after a read error
  uint32_t slot;  // place of its bytes in chunk_buf
  int fd;         // kept open through the middle of the file, else -1
};

struct work {
  uint32_t begin, end;  // a span of `members`, in record order
  int stage;
  int exact;            // every split so far compared the bytes themselves
  uint64_t offset;      // next middle offset
  uint64_t chunk;       // next middle chunk length
};

struct span {
  uint32_t begin, end;
};

// Each reading thread has its own working storage.
thread_local member* members = nullptr;
thread_local work* stack = nullptr;
thread_local span* classes = nullptr;
thread_local uint32_t capacity = 0;  // of members
thread_local uint32_t stack_capacity = 0;
thread_local uint32_t class_capacity = 0;
thread_local unsigned char* chunk_buf = nullptr;
thread_local size_t chunk_capacity = 0;
thread_local unsigned char* piece_a = nullptr;
thread_local unsigned char* piece_b = nullptr;
thread_local uint64_t bytes_read = 0;
thread_local int kept_fds = 0;

std::atomic<uint64_t> total_bytes_read{0};
std::atomic<uint64_t> fallbacks{0};
uint64_t hash_mask = ~uint64_t(0);
int read_threads = 0;  // 0: chosen from the machine

void release_storage() {
  free(members);
  free(stack);
  free(classes);
  free(chunk_buf);
  free(piece_a);
  free(piece_b);
  members = nullptr;
  stack = nullptr;
  classes = nullptr;
  chunk_buf = piece_a = piece_b = nullptr;
  capacity = stack_capacity = class_capacity = 0;
  chunk_capacity = 0;
}

int reserve(uint32_t count) {
  if (piece_a == nullptr) piece_a = static_cast<unsigned char*>(aligned_alloc(4096, PIECE));
  if (piece_b == nullptr) piece_b = static_cast<unsigned char*>(aligned_alloc(4096, PIECE));
  if (piece_a == nullptr || piece_b == nullptr) return 0;
  if (count <= capacity) return 1;
  uint32_t cap = std::max(count, capacity * 2);
  void* m = realloc(members, size_t(cap) * sizeof(member));
  if (m == nullptr) return 0;
  members = static_cast<member*>(m);
  capacity = cap;
  return 1;
}

// The sets waiting and the classes found grow as needed: most buckets
// need a few, whatever their size. 0 when memory runs out.
template <typename T>
int make_room(T*& array, uint32_t used, uint32_t& room) {
  if (used < room) return 1;
  uint32_t cap = room ? room * 2 : 64;
  void* p = realloc(array, size_t(cap) * sizeof(T));
  if (p == nullptr) return 0;
  array = static_cast<T*>(p);
  room = cap;
  return 1;
}

int push_work(const work& w, uint32_t* n) {
  if (!make_room(stack, *n, stack_capacity)) return 0;
  stack[(*n)++] = w;
  return 1;
}

int push_class(uint32_t begin, uint32_t end, uint32_t* n) {
  if (!make_room(classes, *n, class_capacity)) return 0;
  classes[(*n)++] = span{begin, end};
  return 1;
}

int reserve_chunks(size_t bytes) {
  if (bytes == 0) bytes = 1;  // empty files still need a place to point at
  if (bytes <= chunk_capacity) return 1;
  free(chunk_buf);
  bytes = (bytes + 4095) / 4096 * 4096;
  chunk_buf = static_cast<unsigned char*>(aligned_alloc(4096, bytes));
  chunk_capacity = chunk_buf != nullptr ? bytes : 0;
  return chunk_buf != nullptr;
}

// Reads up to `len` bytes at `offset`; sets *failed on a read error.
size_t pread_counted(int fd, unsigned char* out, size_t len, uint64_t offset, int* failed) {
  int err = 0;
  size_t done = pread_full(fd, out, len, offset, &err);
  if (err != 0) *failed = 1;
  bytes_read += done;
  return done;
}

// Descriptors one thread keeps open at most, well within the open-file
// limit shared by all threads.
int kept_fd_cap() {
  static const int cap = [] {
    rlimit lim;
    long soft = getrlimit(RLIMIT_NOFILE, &lim) == 0 ? long(lim.rlim_cur) : 256;
    return int(std::clamp((soft - 64) / MAX_THREADS, 0L, 64L));
  }();
  return cap;
}

// The member's file, which must still be `size` bytes long: its kept
// descriptor, or a fresh one, which is kept when `keep` asks and there is
// room. Give it back with done_with.
int open_member(member& x, uint64_t size, bool keep, int* fd) {
  if (x.fd >= 0) {
    *fd = x.fd;
    return READ_OK;
  }
  list_record r;
  if (read_record_direct(node_index(x.node), &r) == nullptr) return READ_FAILED;
  uint64_t now = 0;
  *fd = open_regular(r.name, &now);
  if (*fd < 0) return READ_ABORT;
  if (now != size) {
    close(*fd);
    return READ_ABORT;
  }
  if (keep && kept_fds < kept_fd_cap()) {
    x.fd = *fd;
    kept_fds++;
  }
  return READ_OK;
}

void done_with(const member& x, int fd) {
  if (fd != x.fd) close(fd);
}

// Closes the member's kept descriptor, if any.
void release(member& x) {
  if (x.fd < 0) return;
  close(x.fd);
  x.fd = -1;
  kept_fds--;
}

// Reads up to `len` bytes at `offset` into `out` and, with `probe`, one
// byte more into *probe, in one call when the file gives it all at once;
// returns the count read, the probe byte included.
size_t pread_probe(int fd, unsigned char* out, size_t len, uint64_t offset, unsigned char* probe, int* failed) {
  if (probe == nullptr) return pread_counted(fd, out, len, offset, failed);
  iovec v[2] = {{out, len}, {probe, 1}};
  ssize_t n;
  do n = preadv(fd, v, 2, off_t(offset));
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    *failed = 1;
    return 0;
  }
  size_t got = size_t(n);
  bytes_read += got;
  if (got == 0 || got >= len) return got;
  // A short read before the end of the file: the rest one by one.
  got += pread_counted(fd, out + got, len - got, offset + got, failed);
  if (got == len && !*failed) got += pread_counted(fd, probe, 1, offset + len, failed);
  return got;
}

// Reads the range's parts one after the other into `out`; with `at_end`,
// one byte beyond them must not be there.
int read_range(member& x, uint64_t size, const range& r, bool keep, unsigned char* out) {
  int fd;
  int status = open_member(x, size, keep, &fd);
  if (status != READ_OK) return status;
  int failed = 0;
  unsigned char probe[1];
  for (int part = 0; part < 2 && status == READ_OK; part++) {
    if (part == 1 && r.len[1] == 0) break;
    bool last = part == 1 || r.len[1] == 0;
    size_t want = size_t(r.len[part]);
    size_t got = pread_probe(fd, out, want, r.offset[part], last && r.at_end ? probe : nullptr, &failed);
    if (failed)
      status = READ_FAILED;
    else if (got != want)
      status = READ_ABORT;  // shorter or longer than when it was opened
    out += want;
  }
  done_with(x, fd);
  return status;
}

// The hash of the range, read in pieces.
int hash_range(member& x, uint64_t size, const range& r, bool keep, uint64_t* hash) {
  int fd;
  int status = open_member(x, size, keep, &fd);
  if (status != READ_OK) return status;
  uint64_t h = 0;
  int failed = 0;
  for (int part = 0; part < 2 && status == READ_OK; part++) {
    uint64_t done = 0;
    while (done < r.len[part] && !failed) {
      size_t want = size_t(std::min<uint64_t>(PIECE, r.len[part] - done));
      size_t got = pread_counted(fd, piece_a, want, r.offset[part] + done, &failed);
      h = block_hash(piece_a, got, h) & hash_mask;
      done += got;
      if (got < want) break;
    }
    if (failed)
      status = READ_FAILED;
    else if (done != r.len[part])
      status = READ_ABORT;
  }
  if (status == READ_OK && r.at_end) {
    uint64_t end = r.len[1] ? r.offset[1] + r.len[1] : r.offset[0] + r.len[0];
    size_t extra = pread_counted(fd, piece_a, 1, end, &failed);
    status = failed ? READ_FAILED : extra != 0 ? READ_ABORT : READ_OK;
  }
  done_with(x, fd);
  *hash = h;
  return status;
}

// 1 when both files hold the same `size` bytes, 0 when they differ or a
// read fails, -1 when the bucket must go literal.
int same_contents(member& a, member& b, uint64_t size) {
  int fd_a, fd_b;
  int status = open_member(a, size, false, &fd_a);
  if (status != READ_OK) return status == READ_ABORT ? -1 : 0;
  status = open_member(b, size, false, &fd_b);
  if (status != READ_OK) {
    done_with(a, fd_a);
    return status == READ_ABORT ? -1 : 0;
  }
  int result = 1;
  for (uint64_t done = 0; done <= size; done += PIECE) {
    // The last piece asks past the end so that a grown file shows.
    size_t want = size_t(std::min<uint64_t>(PIECE, size - done + 1));
    int failed = 0;
    size_t got_a = pread_counted(fd_a, piece_a, want, done, &failed);
    size_t got_b = pread_counted(fd_b, piece_b, want, done, &failed);
    if (failed || got_a != got_b || memcmp(piece_a, piece_b, got_a) != 0) {
      result = 0;
      break;
    }
    if (got_a < want) {
      if (done + got_a != size) result = -1;  // shrank or grew since it was opened
      break;
    }
    if (done + got_a > size) {
      result = -1;
      break;
    }
  }
  done_with(a, fd_a);
  done_with(b, fd_b);
  return result;
}

// The most bytes held for an exact split of the edges of files with a
// middle: a large set is first split by hashes, and each part that may
// hold duplicates reads its edges again, a few KiB a file, rather than
// memory growing with the set. Small files, read whole, are not worth
// reading twice.
uint64_t edges_budget(uint64_t size) { return size <= 4 * EDGE ? split_budget : std::min(split_budget, EDGES_TARGET); }

// The bytes STAGE_EDGES reads of a file of `size` bytes.
uint64_t edges_length(uint64_t size) { return size <= 4 * EDGE ? size : 2 * EDGE; }

bool by_hash_then_record(const member& x, const member& y) {
  bool dx = x.rank == DROPPED, dy = y.rank == DROPPED;
  if (dx != dy) return dy;
  if (x.hash != y.hash) return x.hash < y.hash;
  return node_index(x.node) < node_index(y.node);
}

// Sorts the span into runs of equal (hash, rank) in record order, with the
// dropped members last, and pushes each run of two or more as a set that
// goes on with `next`. With `chunks`, members of equal hash are told apart
// by their bytes (len each) first. Returns 0 when memory runs out.
int split_span(uint32_t begin, uint32_t end, const work& next, const unsigned char* chunks,
                size_t stride, size_t len, uint32_t* stack_n) {
  std::sort(members + begin, members + end, by_hash_then_record);
  uint32_t i = begin;
  while (i < end && members[i].rank != DROPPED) {
    uint32_t j = i + 1;
    while (j < end && members[j].rank != DROPPED && members[j].hash == members[i].hash) j++;
    if (chunks != nullptr && j - i > 1) {
      // Equal hashes almost always mean equal bytes; rank the rest.
      uint32_t ranks = 0;
      bool mixed = false;
      for (uint32_t k = i; k < j; k++) members[k].rank = DROPPED - 1;
      for (uint32_t head = i; head < j; head++) {
        if (members[head].rank != DROPPED - 1) continue;
        const unsigned char* h = chunks + size_t(members[head].slot) * stride;
        members[head].rank = ranks;
        for (uint32_t k = head + 1; k < j; k++) {
          if (members[k].rank != DROPPED - 1) continue;
          if (memcmp(h, chunks + size_t(members[k].slot) * stride, len) == 0) members[k].rank = ranks;
        }
        ranks++;
      }
      mixed = ranks > 1;
      if (mixed)
        std::stable_sort(members + i, members + j,
                         [](const member& x, const member& y) { return x.rank < y.rank; });
    }
    uint32_t k = i;
    while (k < j) {
      uint32_t l = k + 1;
      while (l < j && (chunks == nullptr || members[l].rank == members[k].rank)) l++;
      if (l - k > 1) {
        work w = next;
        w.begin = k;
        w.end = l;
        if (!push_work(w, stack_n)) return 0;
      } else {
        release(members[k]);
      }
      k = l;
    }
    i = j;
  }
  for (; i < end; i++) release(members[i]);
  return 1;
}

}  // namespace

uint64_t read_match_bytes_read() { return total_bytes_read.load(); }

uint64_t read_match_fallbacks() { return fallbacks.load(); }

void set_split_budget(uint64_t bytes) { split_budget = bytes ? bytes : DEFAULT_SPLIT_BUDGET; }

void set_hash_mask(uint64_t mask) { hash_mask = mask; }

namespace {

// Splits the bucket's members into classes of identical files; returns
// 1, or 0 when the bucket must go literal.
int split_bucket(uint32_t count, uint64_t size, uint32_t* class_count) {
  uint32_t stack_n = 0, class_n = 0;
  if (!push_work(work{0, count, STAGE_EDGES, 1, EDGE, FIRST_MIDDLE_CHUNK}, &stack_n)) return 0;

  while (stack_n > 0) {
    work w = stack[--stack_n];
    uint32_t m = w.end - w.begin;

    if (w.stage == STAGE_DONE) {
      if (w.exact) {
        if (!push_class(w.begin, w.end, &class_n)) return 0;
        for (uint32_t k = w.begin; k < w.end; k++) release(members[k]);
        continue;
      }
      // Split by hashes only: compare each member with the first in full.
      for (uint32_t k = w.begin + 1; k < w.end; k++) {
        int same = same_contents(members[w.begin], members[k], size);
        if (same < 0) return 0;
        members[k].rank = same ? 0 : 1;
      }
      for (uint32_t k = w.begin; k < w.end; k++) release(members[k]);
      members[w.begin].rank = 0;
      std::stable_sort(members + w.begin, members + w.end,
                       [](const member& x, const member& y) { return x.rank < y.rank; });
      uint32_t equal = w.begin;
      while (equal < w.end && members[equal].rank == 0) equal++;
      if (equal - w.begin > 1 && !push_class(w.begin, equal, &class_n)) return 0;
      if (w.end - equal > 1) {
        for (uint32_t k = equal; k < w.end; k++) members[k].rank = 0;
        if (!push_work(work{equal, w.end, STAGE_EDGES, 1, EDGE, FIRST_MIDDLE_CHUNK}, &stack_n)) return 0;
      }
      continue;
    }

    if (!w.exact && uint64_t(m) * edges_length(size) <= edges_budget(size) && w.offset <= RESTART_LIMIT) {
      w.stage = STAGE_EDGES;
      w.offset = EDGE;
      w.chunk = FIRST_MIDDLE_CHUNK;
      w.exact = 1;
    }

    // The next range and the stage after it.
    range r = {{0, 0}, {0, 0}, 0};
    work next = w;
    if (w.stage == STAGE_EDGES) {
      // A small file is read whole: one read costs less than two.
      r.len[0] = size <= 4 * EDGE ? size : EDGE;
      if (size > 4 * EDGE) {
        r.offset[1] = std::max(EDGE, size - EDGE);
        r.len[1] = size - r.offset[1];
      }
      r.at_end = 1;
      next.stage = size <= 4 * EDGE ? STAGE_DONE : STAGE_MIDDLE;
    } else {
      uint64_t len = std::min(w.chunk, size - EDGE - w.offset);
      // Smaller chunks keep an exact split in the cache; a set too large
      // for even an EDGE each within the budget is hashed in whole chunks.
      if (uint64_t(m) * EDGE <= split_budget && uint64_t(m) * len > CACHE_TARGET)
        len = std::max(EDGE, CACHE_TARGET / m / EDGE * EDGE);
      r.offset[0] = w.offset;
      r.len[0] = len;
      next.offset = w.offset + len;
      next.chunk = std::min(w.chunk * 4, MAX_CHUNK);
      next.stage = next.offset == size - EDGE ? STAGE_DONE : STAGE_MIDDLE;
    }
    uint64_t len = r.total();

    int dropped = 0;
    if (uint64_t(m) * len <= (w.stage == STAGE_EDGES ? edges_budget(size) : split_budget)) {
      // Slots on page boundaries: copies out of the page cache into
      // unaligned memory run several times slower. Tiny files need none.
      size_t align = len >= 4096 ? 4096 : len >= 64 ? 64 : 1;
      size_t stride = (size_t(len) + align - 1) / align * align;
      if (!reserve_chunks(size_t(m) * stride)) return 0;
      for (uint32_t k = w.begin; k < w.end; k++) {
        member& x = members[k];
        x.slot = k - w.begin;
        x.rank = 0;
        int status = read_range(x, size, r, w.stage == STAGE_MIDDLE, chunk_buf + size_t(x.slot) * stride);
        if (status == READ_ABORT) return 0;
        if (status == READ_FAILED) {
          x.rank = DROPPED;
          dropped = 1;
        }
      }
      if (!dropped) {
        // The common cases first: all equal, or two that differ.
        bool all_equal = true;
        for (uint32_t k = 1; k < m && all_equal; k++)
          all_equal = memcmp(chunk_buf, chunk_buf + size_t(k) * stride, size_t(len)) == 0;
        if (all_equal) {
          if (!push_work(next, &stack_n)) return 0;
          continue;
        }
        if (m == 2) {
          release(members[w.begin]);
          release(members[w.begin + 1]);
          continue;
        }
      }
      for (uint32_t k = w.begin; k < w.end; k++)
        if (members[k].rank != DROPPED)
          members[k].hash = block_hash(chunk_buf + size_t(members[k].slot) * stride, size_t(len), 0) & hash_mask;
      if (!split_span(w.begin, w.end, next, chunk_buf, stride, size_t(len), &stack_n)) return 0;
    } else {
      for (uint32_t k = w.begin; k < w.end; k++) {
        member& x = members[k];
        x.rank = 0;
        int status = hash_range(x, size, r, w.stage == STAGE_MIDDLE, &x.hash);
        if (status == READ_ABORT) return 0;
        if (status == READ_FAILED) x.rank = DROPPED;
      }
      next.exact = 0;
      if (!split_span(w.begin, w.end, next, nullptr, 0, 0, &stack_n)) return 0;
    }
  }

  *class_count = class_n;
  return 1;
}

int settle_bucket(file_node* first, uint32_t count, uint64_t size) {
  if (count < 2) return 1;
  if (!reserve(count)) return 0;
  file_node* node = first;
  for (uint32_t i = 0; i < count; i++, node = node->same_size == NO_NODE ? nullptr : &node_list[node->same_size]) members[i] = member{node, 0, 0, 0, -1};
  uint32_t class_n = 0;
  int settled = split_bucket(count, size, &class_n);
  for (uint32_t i = 0; i < count; i++) release(members[i]);
  if (!settled) return 0;
  for (uint32_t c = 0; c < class_n; c++)
    for (uint32_t k = classes[c].begin; k + 1 < classes[c].end; k++) members[k].node->twin = node_index(members[k + 1].node);
  return 1;
}

}  // namespace

int match_bucket_by_reading(file_node* first, uint32_t count, uint64_t size) {
  int settled = settle_bucket(first, count, size);
  total_bytes_read += bytes_read;
  bytes_read = 0;
  if (!settled) fallbacks++;
  return settled;
}

void set_read_threads(int threads) { read_threads = threads; }

namespace {

struct worker_share {
  bucket_job* jobs;
  uint32_t count;
  std::atomic<uint32_t> next;
};

void* reading_worker(void* arg) {
  worker_share* share = static_cast<worker_share*>(arg);
  for (;;) {
    uint32_t i = share->next.fetch_add(1);
    if (i >= share->count) break;
    bucket_job& job = share->jobs[i];
    job.settled = match_bucket_by_reading(job.first, job.count, job.size);
  }
  release_storage();
  return nullptr;
}

}  // namespace

void match_buckets_by_reading(bucket_job* jobs, uint32_t count) {
  uint64_t files = 0;
  for (uint32_t i = 0; i < count; i++) files += jobs[i].count;
  // Opening and reading many files is mostly waiting on the kernel, which
  // several threads do side by side; a few files are not worth a thread.
  int threads = read_threads;
  if (threads <= 0) {
    // The processors this process may run on (taskset, cpusets), not all.
    cpu_set_t set;
    long cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : sysconf(_SC_NPROCESSORS_ONLN);
    threads = int(std::clamp(cpus, 1L, long(MAX_THREADS)));
    if (files < 2048) threads = 1;
  }
  threads = std::min<int>(threads, MAX_THREADS);
  worker_share share{jobs, count, {0}};
  pthread_t ids[MAX_THREADS];
  int started = 0;
  for (int t = 1; t < threads; t++) {
    if (pthread_create(&ids[started], nullptr, reading_worker, &share) != 0) break;
    started++;
  }
  // The calling thread works too, so that no thread at all still works.
  for (;;) {
    uint32_t i = share.next.fetch_add(1);
    if (i >= share.count) break;
    jobs[i].settled = match_bucket_by_reading(jobs[i].first, jobs[i].count, jobs[i].size);
  }
  for (int t = 0; t < started; t++) pthread_join(ids[t], nullptr);
}
