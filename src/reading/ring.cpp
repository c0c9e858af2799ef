#include "reading/ring.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/descriptors.h"
#include "budget/budget.h"

namespace {

// Up to four entries a file (open, one or two reads, close); a file's
// entries are told apart by the low bits of their user data.
constexpr unsigned ENTRIES_PER_FILE = 4;
constexpr unsigned RING_ENTRIES = RING_FILES * ENTRIES_PER_FILE;
enum entry_kind : unsigned { ENTRY_OPEN, ENTRY_READ, ENTRY_READ2, ENTRY_CLOSE };
// Reads the kernel would have to wait for (pages not in memory) go to its
// own workers; a few of them keep the reads in flight bounded.
constexpr unsigned RING_WORKERS_MOST = 4;
constexpr int SUBMIT_TRIES = 100;

std::atomic<uint64_t> batches{0};
int allowed = 1;
// liburing maps a ring's queues with system calls of its own, and a ring
// one thread stops may leave its addresses to the next ring another
// thread makes: a stop releases and a start acquires, so that the order
// the kernel gives (unmapped, then mapped again) holds for the program's
// own accesses too, and thread checkers see it.
std::atomic<uint64_t> rings_stopped{0};

// The kernel refuses a table of more slots than the open-file limit.
uint32_t table_slots() { return uint32_t(std::min<uint64_t>(open_file_limit(), RING_FILES)); }

int make_queues(ring& r) {
  io_uring_params p{};
  p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  int made = io_uring_queue_init_params(RING_ENTRIES, &r.uring, &p);
  if (made == -EINVAL) {  // a kernel before 6.1
    p = io_uring_params{};
    made = io_uring_queue_init_params(RING_ENTRIES, &r.uring, &p);
  }
  if (made < 0) return 0;
  r.fd = r.uring.ring_fd;
  return 1;
}

uint64_t entry_data(uint32_t i, entry_kind kind) { return uint64_t(i) * ENTRIES_PER_FILE + kind; }

// The entries of file i in slot `slot` of the ring's table, linked: the
// reads only once the open succeeded, the close whatever the reads gave.
// Returns how many.
unsigned queue_file(ring& r, uint32_t i, unsigned slot, const ring_read& f, iovec* vec) {
  io_uring_sqe* open = io_uring_get_sqe(&r.uring);
  io_uring_prep_openat_direct(open, AT_FDCWD, f.path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, slot);
  io_uring_sqe_set_flags(open, IOSQE_IO_LINK);
  io_uring_sqe_set_data64(open, entry_data(i, ENTRY_OPEN));
  io_uring_sqe* read = io_uring_get_sqe(&r.uring);
  io_uring_prep_readv(read, int(slot), vec, 2, f.offset);
  io_uring_sqe_set_flags(read, IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK);  // a short read still closes
  io_uring_sqe_set_data64(read, entry_data(i, ENTRY_READ));
  if (f.len2 > 0) {
    io_uring_sqe* read2 = io_uring_get_sqe(&r.uring);
    io_uring_prep_read(read2, int(slot), f.out2, f.len2, f.offset2);
    io_uring_sqe_set_flags(read2, IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK);
    io_uring_sqe_set_data64(read2, entry_data(i, ENTRY_READ2));
  }
  io_uring_sqe* close = io_uring_get_sqe(&r.uring);
  io_uring_prep_close_direct(close, slot);
  io_uring_sqe_set_data64(close, entry_data(i, ENTRY_CLOSE));
  return f.len2 > 0 ? 4 : 3;
}

// A call the kernel may refuse for a moment (a signal, memory it could not
// get at once, completions it has no room for) is made again.
bool passing(int result) { return result == -EINTR || result == -EAGAIN || result == -EBUSY; }

// Hands over `want` entries queued and takes their completions, each by
// `take`: 1 when every one was handed over and done; a kernel that keeps
// refusing leaves the files to the caller's own calls. *handed, when
// given, is how many were handed over (the first of those queued).
template <class Take>
int run_entries(ring& r, unsigned want, Take take, unsigned* handed = nullptr) {
  unsigned submitted = 0, done = 0;
  for (int refused = 0; submitted < want && refused < SUBMIT_TRIES;) {
    int n = io_uring_submit_and_wait(&r.uring, want - submitted);
    if (passing(n)) {
      refused++;
      continue;
    }
    if (n <= 0) break;
    submitted += unsigned(n);
  }
  if (handed != nullptr) *handed = submitted;
  while (done < submitted) {
    unsigned head, taken = 0;
    io_uring_cqe* c;
    io_uring_for_each_cqe(&r.uring, head, c) {
      take(c);
      taken++;
    }
    io_uring_cq_advance(&r.uring, taken);
    done += taken;
    if (done == submitted) break;
    int n = io_uring_submit_and_wait(&r.uring, submitted - done);
    if (n < 0 && !passing(n)) break;
  }
  return submitted == want && done == want;
}

// Notes one completion of a file of `reads`.
void take_read(ring_read* reads, const io_uring_cqe* c) {
  ring_read& f = reads[c->user_data / ENTRIES_PER_FILE];
  unsigned kind = unsigned(c->user_data % ENTRIES_PER_FILE);
  if (kind == ENTRY_OPEN) f.opened = c->res < 0 ? c->res : 0;
  if (kind == ENTRY_READ) f.got = c->res;
  if (kind == ENTRY_READ2) f.got2 = c->res;
}

// Files [first, first + count) of `reads`, at most the table's slots, in
// one call unless a signal comes; 1 when every entry was handed over and
// done. Every entry handed over is done before the buffers are used again.
int read_round(ring& r, ring_read* reads, uint32_t first, uint32_t count) {
  iovec vecs[RING_FILES][2];
  unsigned want = 0;
  for (uint32_t k = 0; k < count; k++) {
    ring_read& f = reads[first + k];
    vecs[k][0] = iovec{f.out, f.len};
    vecs[k][1] = iovec{&f.beyond, 1};
    want += queue_file(r, first + k, k, f, vecs[k]);
  }
  return run_entries(r, want, [reads](const io_uring_cqe* c) { take_read(reads, c); });
}

// Closes the open descriptors of fds[0, count) in one call of the ring. A
// descriptor whose close was never handed over is closed by the call
// itself; one handed over and not reported is left open rather than risk
// closing another that took its number since.
void close_round(ring& r, const int* fds, uint32_t count) {
  uint32_t order[RING_FILES];
  unsigned want = 0, handed = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (fds[i] < 0) continue;
    io_uring_sqe* close = io_uring_get_sqe(&r.uring);
    io_uring_prep_close(close, fds[i]);
    io_uring_sqe_set_data64(close, entry_data(i, ENTRY_CLOSE));
    order[want++] = i;
  }
  if (run_entries(r, want, [](const io_uring_cqe*) {}, &handed)) return;
  for (unsigned k = handed; k < want; k++) close(fds[order[k]]);
}

// The open files' reads, as read_round queues them but on descriptors of
// the process's own, and not linked: the first, which asks for a byte
// more than the file holds, is short when the file is as listed.
unsigned queue_reads(ring& r, uint32_t i, int fd, const ring_read& f, iovec* vec) {
  io_uring_sqe* read = io_uring_get_sqe(&r.uring);
  io_uring_prep_readv(read, fd, vec, 2, f.offset);
  io_uring_sqe_set_data64(read, entry_data(i, ENTRY_READ));
  if (f.len2 == 0) return 1;
  io_uring_sqe* read2 = io_uring_get_sqe(&r.uring);
  io_uring_prep_read(read2, fd, f.out2, f.len2, f.offset2);
  io_uring_sqe_set_data64(read2, entry_data(i, ENTRY_READ2));
  return 2;
}

// The open of file i into slot `slot`, and its close once it is open.
void queue_open(ring& r, uint32_t i, unsigned slot, const ring_open& f) {
  io_uring_sqe* open = io_uring_get_sqe(&r.uring);
  io_uring_prep_openat_direct(open, AT_FDCWD, f.path, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, slot);
  io_uring_sqe_set_flags(open, IOSQE_IO_LINK);
  io_uring_sqe_set_data64(open, entry_data(i, ENTRY_OPEN));
  io_uring_sqe* close = io_uring_get_sqe(&r.uring);
  io_uring_prep_close_direct(close, slot);
  io_uring_sqe_set_data64(close, entry_data(i, ENTRY_CLOSE));
}

// Files [first, first + count) of `files`, at most the table's slots, as
// read_round hands over its files; 1 when every entry was done, before a
// slot is used again.
int open_round(ring& r, ring_open* files, uint32_t first, uint32_t count) {
  for (uint32_t k = 0; k < count; k++) queue_open(r, first + k, k, files[first + k]);
  return run_entries(r, 2 * count, [files](const io_uring_cqe* c) {
    if (c->user_data % ENTRIES_PER_FILE == ENTRY_OPEN) files[c->user_data / ENTRIES_PER_FILE].opened = c->res < 0 ? c->res : 0;
  });
}

std::atomic<uint64_t> open_batches{0};

}  // namespace

int ring_read_files_open(ring& r, ring_read* reads, uint32_t count, const ring_hooks& hooks) {
  int fds[RING_FILES];
  iovec vecs[RING_FILES][2];
  unsigned want = 0;
  for (uint32_t i = 0; i < count; i++) {
    reads[i].opened = reads[i].got = -ECANCELED;
    reads[i].got2 = reads[i].len2 > 0 ? -ECANCELED : 0;
    fds[i] = -1;
    io_uring_sqe* open = io_uring_get_sqe(&r.uring);
    io_uring_prep_openat(open, AT_FDCWD, reads[i].path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
    io_uring_sqe_set_data64(open, entry_data(i, ENTRY_OPEN));
    want++;
  }
  auto take = [&](const io_uring_cqe* c) {
    take_read(reads, c);
    if (c->user_data % ENTRIES_PER_FILE == ENTRY_OPEN && c->res >= 0) fds[c->user_data / ENTRIES_PER_FILE] = c->res;
  };
  int ok = run_entries(r, want, take);
  for (uint32_t i = 0; i < count && ok; i++)
    if (fds[i] >= 0) hooks.opened(hooks.ctx, i, fds[i]);
  want = 0;
  for (uint32_t i = 0; i < count && ok; i++) {
    if (fds[i] < 0) continue;
    vecs[i][0] = iovec{reads[i].out, reads[i].len};
    vecs[i][1] = iovec{&reads[i].beyond, 1};
    want += queue_reads(r, i, fds[i], reads[i], vecs[i]);
  }
  int read = ok && run_entries(r, want, take);
  for (uint32_t i = 0; i < count && ok; i++)
    if (fds[i] >= 0) hooks.closing(hooks.ctx, i, fds[i]);
  close_round(r, fds, count);
  batches.fetch_add(1, std::memory_order_relaxed);
  if (!read) {
    for (uint32_t i = 0; i < count; i++) reads[i].opened = reads[i].got = -ECANCELED;
    ring_stop(r);
  }
  return read;
}

int ring_start(ring& r) {
  r = ring{};
  if (!spare_descriptor_try_take()) return 0;
  r.counted = true;
  r.slots = table_slots();
  if (!make_queues(r) || io_uring_register_files_sparse(&r.uring, r.slots) < 0) {
    ring_stop(r);
    return 0;
  }
  rings_stopped.load(std::memory_order_acquire);
  unsigned workers[2] = {RING_WORKERS_MOST, RING_WORKERS_MOST};
  io_uring_register_iowq_max_workers(&r.uring, workers);  // without it only more may run
  return 1;
}

void ring_stop(ring& r) {
  if (r.fd >= 0) {
    rings_stopped.fetch_add(1, std::memory_order_release);
    io_uring_queue_exit(&r.uring);
  }
  if (r.counted) spare_descriptor_give();
  r = ring{};
}

int ring_read_files(ring& r, ring_read* reads, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    reads[i].opened = reads[i].got = -ECANCELED;
    reads[i].got2 = reads[i].len2 > 0 ? -ECANCELED : 0;
  }
  int ok = 1;
  for (uint32_t first = 0; first < count && ok; first += r.slots)
    ok = read_round(r, reads, first, count - first < r.slots ? count - first : r.slots);
  batches.fetch_add(1, std::memory_order_relaxed);
  if (!ok) ring_stop(r);
  return ok;
}

int ring_open_files(ring& r, ring_open* files, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) files[i].opened = -ECANCELED;
  int ok = 1;
  for (uint32_t first = 0; first < count && ok; first += r.slots)
    ok = open_round(r, files, first, count - first < r.slots ? count - first : r.slots);
  open_batches.fetch_add(1, std::memory_order_relaxed);
  if (!ok) {
    for (uint32_t i = 0; i < count; i++) files[i].opened = -ECANCELED;
    ring_stop(r);
  }
  return ok;
}

void set_rings_allowed(int on) { allowed = on; }

int rings_allowed() { return allowed; }

uint64_t ring_batches() { return batches.load(); }

uint64_t ring_open_batches() { return open_batches.load(); }
