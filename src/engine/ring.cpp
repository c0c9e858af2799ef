#include "engine/ring.h"

#include <fcntl.h>
#include <linux/io_uring.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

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

int ring_setup(unsigned entries, io_uring_params* p) {
  return int(syscall(SYS_io_uring_setup, entries, p));
}

int ring_enter(int fd, unsigned submit, unsigned wait) {
  return int(syscall(SYS_io_uring_enter, fd, submit, wait, wait > 0 ? IORING_ENTER_GETEVENTS : 0, nullptr, 0));
}

int ring_register(int fd, unsigned op, void* arg, unsigned count) {
  return int(syscall(SYS_io_uring_register, fd, op, arg, count));
}

// Maps both queues of the ring made as `p` says; 1, or 0.
int map_queues(ring& r, const io_uring_params& p) {
  uint64_t sq_len = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  uint64_t cq_len = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
  r.rings_len = sq_len > cq_len ? sq_len : cq_len;
  r.sqes_len = p.sq_entries * sizeof(io_uring_sqe);
  void* rings = mmap(nullptr, r.rings_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, r.fd, IORING_OFF_SQ_RING);
  if (rings == MAP_FAILED) return 0;
  r.rings = rings;
  void* sqes = mmap(nullptr, r.sqes_len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, r.fd, IORING_OFF_SQES);
  if (sqes == MAP_FAILED) return 0;
  r.sqes = static_cast<io_uring_sqe*>(sqes);
  char* base = static_cast<char*>(rings);
  r.sq_tail = reinterpret_cast<unsigned*>(base + p.sq_off.tail);
  r.sq_mask = reinterpret_cast<unsigned*>(base + p.sq_off.ring_mask);
  r.cq_head = reinterpret_cast<unsigned*>(base + p.cq_off.head);
  r.cq_tail = reinterpret_cast<unsigned*>(base + p.cq_off.tail);
  r.cq_mask = reinterpret_cast<unsigned*>(base + p.cq_off.ring_mask);
  r.cqes = reinterpret_cast<io_uring_cqe*>(base + p.cq_off.cqes);
  unsigned* array = reinterpret_cast<unsigned*>(base + p.sq_off.array);
  for (unsigned i = 0; i < p.sq_entries; i++) array[i] = i;
  return 1;
}

io_uring_sqe* next_entry(ring& r, unsigned* tail) {
  io_uring_sqe* e = &r.sqes[(*tail)++ & *r.sq_mask];
  memset(e, 0, sizeof *e);
  return e;
}

uint64_t entry_data(uint32_t i, entry_kind kind) { return uint64_t(i) * ENTRIES_PER_FILE + kind; }

// The entries of file i, linked: the reads only once the open succeeded,
// the close whatever the reads gave. Returns how many.
unsigned queue_file(ring& r, unsigned* tail, uint32_t i, const ring_read& f, iovec* vec) {
  io_uring_sqe* open = next_entry(r, tail);
  open->opcode = IORING_OP_OPENAT;
  open->fd = AT_FDCWD;
  open->addr = reinterpret_cast<uint64_t>(f.path);
  open->open_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  open->file_index = i + 1;  // slot i of the ring's own table
  open->flags = IOSQE_IO_LINK;
  open->user_data = entry_data(i, ENTRY_OPEN);
  io_uring_sqe* read = next_entry(r, tail);
  read->opcode = IORING_OP_READV;
  read->fd = int(i);
  read->addr = reinterpret_cast<uint64_t>(vec);
  read->len = 2;
  read->off = f.offset;
  read->flags = IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;  // a short read still closes
  read->user_data = entry_data(i, ENTRY_READ);
  if (f.len2 > 0) {
    io_uring_sqe* read2 = next_entry(r, tail);
    read2->opcode = IORING_OP_READ;
    read2->fd = int(i);
    read2->addr = reinterpret_cast<uint64_t>(f.out2);
    read2->len = f.len2;
    read2->off = f.offset2;
    read2->flags = IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
    read2->user_data = entry_data(i, ENTRY_READ2);
  }
  io_uring_sqe* close = next_entry(r, tail);
  close->opcode = IORING_OP_CLOSE;
  close->file_index = i + 1;
  close->user_data = entry_data(i, ENTRY_CLOSE);
  return f.len2 > 0 ? 4 : 3;
}

// Takes the completions there are; returns how many.
unsigned reap(ring& r, ring_read* reads) {
  unsigned head = *r.cq_head, tail = __atomic_load_n(r.cq_tail, __ATOMIC_ACQUIRE), taken = 0;
  for (; head != tail; head++, taken++) {
    const io_uring_cqe& c = r.cqes[head & *r.cq_mask];
    ring_read& f = reads[c.user_data / ENTRIES_PER_FILE];
    unsigned kind = unsigned(c.user_data % ENTRIES_PER_FILE);
    if (kind == ENTRY_OPEN) f.opened = c.res < 0 ? c.res : 0;
    if (kind == ENTRY_READ) f.got = c.res;
    if (kind == ENTRY_READ2) f.got2 = c.res;
  }
  __atomic_store_n(r.cq_head, head, __ATOMIC_RELEASE);
  return taken;
}

// A call the kernel may refuse for a moment (a signal, memory it could not
// get at once, completions it has no room for) is made again.
bool passing(int result) { return result < 0 && (errno == EINTR || errno == EAGAIN || errno == EBUSY); }

}  // namespace

int ring_start(ring& r) {
  r = ring{};
  io_uring_params p{};
  p.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  r.fd = ring_setup(RING_ENTRIES, &p);
  if (r.fd < 0 && errno == EINVAL) {  // a kernel before 6.1
    p = io_uring_params{};
    r.fd = ring_setup(RING_ENTRIES, &p);
  }
  if (r.fd < 0) return 0;
  io_uring_rsrc_register table{};
  table.nr = RING_FILES;
  table.flags = IORING_RSRC_REGISTER_SPARSE;
  if (!(p.features & IORING_FEAT_SINGLE_MMAP) || !map_queues(r, p) ||
      ring_register(r.fd, IORING_REGISTER_FILES2, &table, sizeof table) < 0) {
    ring_stop(r);
    return 0;
  }
  unsigned workers[2] = {RING_WORKERS_MOST, RING_WORKERS_MOST};
  ring_register(r.fd, IORING_REGISTER_IOWQ_MAX_WORKERS, workers, 2);  // without it only more may run
  return 1;
}

void ring_stop(ring& r) {
  if (r.sqes != nullptr) munmap(r.sqes, r.sqes_len);
  if (r.rings != nullptr) munmap(r.rings, r.rings_len);
  if (r.fd >= 0) close(r.fd);
  r = ring{};
}

int ring_read_files(ring& r, ring_read* reads, uint32_t count) {
  iovec vecs[RING_FILES][2];
  unsigned tail = *r.sq_tail, want = 0, submitted = 0, done = 0;
  for (uint32_t i = 0; i < count; i++) {
    vecs[i][0] = iovec{reads[i].out, reads[i].len};
    vecs[i][1] = iovec{&reads[i].beyond, 1};
    reads[i].opened = reads[i].got = -ECANCELED;
    reads[i].got2 = reads[i].len2 > 0 ? -ECANCELED : 0;
    want += queue_file(r, &tail, i, reads[i], vecs[i]);
  }
  __atomic_store_n(r.sq_tail, tail, __ATOMIC_RELEASE);
  // Handed over and, unless a signal comes, waited for in one call; a
  // kernel that keeps refusing leaves the files to be read one by one.
  for (int refused = 0; submitted < want && refused < SUBMIT_TRIES;) {
    int n = ring_enter(r.fd, want - submitted, want - submitted);
    if (passing(n)) {
      refused++;
      continue;
    }
    if (n <= 0) break;
    submitted += unsigned(n);
  }
  // Every entry handed over must be done before the buffers are used again.
  while (done < submitted) {
    done += reap(r, reads);
    if (done == submitted) break;
    int n = ring_enter(r.fd, 0, submitted - done);
    if (n < 0 && !passing(n)) break;
  }
  batches.fetch_add(1, std::memory_order_relaxed);
  if (submitted == want && done == want) return 1;
  ring_stop(r);
  return 0;
}

void set_rings_allowed(int on) { allowed = on; }

int rings_allowed() { return allowed; }

uint64_t ring_batches() { return batches.load(); }
