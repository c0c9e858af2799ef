#include "walk/read_ahead.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "base/processors.h"
#include "base/settings.h"
#include "walk/dir_node.h"

namespace {

// What threads may hold ahead of the walk: directories read and not yet
// entered, and the bytes of their entries and of the pieces' results.
constexpr uint32_t DIRS_AHEAD_MOST = 256;
constexpr uint64_t BYTES_AHEAD_MOST = uint64_t(4) << 20;
// What the C library holds for a directory open to read, its buffer: for
// the directories whose reader is kept.
constexpr uint64_t DIR_BYTES = 32 << 10;
constexpr int THREADS_MOST = 16;

std::mutex lock;
std::condition_variable work_ready, work_done;
std::set<task, walk_order> queue;
pthread_t threads[THREADS_MOST];
int thread_count = 0;
int quitting = 0, draining = 0;
int running = 0;          // tasks under way on the threads
int closing = 0;          // threads closing what the walk left
int threads_waiting = 0;
int held_back = 0;        // threads wait for room ahead, not for tasks
std::vector<open_dir> to_close;  // directories left by the walk, for a thread to close
int walk_waiting = 0;
uint64_t fds_most = 0, fds_held = 0;
int depth_most = 0;
uint32_t dirs_ahead = 0;
uint64_t bytes_ahead = 0;
dir_node* root = nullptr;
std::vector<dir_node*> entered;  // the directories the walk is in, the operand's first

// Wakes a thread for a task queued (lock held), unless they wait for room.
void wake_threads() {
  if (threads_waiting > 0 && !held_back) work_ready.notify_one();
}

void put_in_queue(dir_node* d, uint32_t p) {
  queue.insert(task{d, p});
  if (p == LISTING) d->state = QUEUED;
  else d->pieces[p].state = QUEUED;
  wake_threads();
}

// Marks the task under way (lock held); the next piece of a directory is
// queued once one is taken, so that threads may take several at once.
void begin_task(const task& t, int ahead) {
  dir_node* d = t.node;
  if (t.piece == LISTING) {
    d->state = RUNNING;
    if (ahead) {
      fds_held += 2;  // its own and one to read it by (the walk reserves its own)
      d->spare = 1;
      d->counted = 1;
      dirs_ahead++;
    }
    return;
  }
  d->pieces[t.piece].state = RUNNING;
  uint32_t next = t.piece + 1;
  if (!d->alone && next == d->pieces_queued && next < d->pieces.size()) {
    put_in_queue(d, next);
    d->pieces_queued++;
  }
}

// A directory's reading takes the status of its first piece's entries
// too: a small directory is then one task.
void run_task(const task& t) {
  dir_node* d = t.node;
  if (t.piece != LISTING) return take_statuses(d, t.piece, depth_most);
  read_listing(d);
  if (!d->pieces.empty()) take_statuses(d, 0, depth_most);
}

// Publishes a piece's results (lock held), its subdirectories queued for
// reading.
void finish_piece(dir_node* d, uint32_t p) {
  piece& pc = d->pieces[p];
  uint32_t first = p * PIECE_ENTRIES, end = std::min(d->listing.count, first + PIECE_ENTRIES);
  pc.bytes = (end - first) * sizeof(entry_result);
  for (uint32_t j = first; j < end; j++) {
    dir_node* c = node_of(pc.results[j - first].child);
    if (c == nullptr) continue;
    if (!c->alone) put_in_queue(c, LISTING);
    pc.bytes += sizeof(dir_node) + c->key.size() * sizeof(uint32_t);
  }
  bytes_ahead += pc.bytes;
  pc.state = DONE;
}

// A directory a thread could not open for want of a descriptor goes back
// to the walk, which makes room before it opens one: a descriptor that
// another part of the process holds for a moment must not fail it (lock
// held).
bool left_to_walk(dir_node* d) {
  if (!d->counted || (d->open_err != EMFILE && d->open_err != ENFILE)) return false;
  fds_held -= 2;  // its own and its spare, neither open
  dirs_ahead--;
  d->counted = 0;
  d->spare = 0;
  d->open_err = 0;
  d->state = WAITING;
  return true;
}

// Publishes a directory read and its first piece (lock held); the second
// piece is queued.
void finish_listing(dir_node* d) {
  if (left_to_walk(d)) return;
  d->state = DONE;
  if (d->fd < 0) fds_held--;
  if (d->spare) fds_held--;
  d->spare = 0;
  d->bytes = d->listing.count * sizeof(dir_item) + d->listing.names_used + sizeof(dir_node) + (d->reader != nullptr ? DIR_BYTES : 0);
  if (d->counted) bytes_ahead += d->bytes;
  if (d->pieces.empty()) return;
  finish_piece(d, 0);
  d->pieces_queued = 1;
  if (!d->alone && d->pieces.size() > 1) {
    put_in_queue(d, 1);
    d->pieces_queued = 2;
  }
}

void finish_task(const task& t) {
  if (t.piece == LISTING) finish_listing(t.node);
  else finish_piece(t.node, t.piece);
}

bool fits(const task& t) {
  if (bytes_ahead >= BYTES_AHEAD_MOST) return false;
  return t.piece != LISTING || (fds_held + 3 <= fds_most && dirs_ahead < DIRS_AHEAD_MOST);
}

// Threads held back for room are woken together once a quarter of what
// may be held ahead is free again, not for each directory the walk
// leaves (lock held).
void room_made() {
  if (!held_back || bytes_ahead > BYTES_AHEAD_MOST / 4 * 3 || dirs_ahead > DIRS_AHEAD_MOST / 4 * 3) return;
  if (!queue.empty() && !fits(*queue.begin())) return;
  held_back = 0;
  work_ready.notify_all();
}

// Closes what the walk left (lock held but while closing).
void close_left(std::unique_lock<std::mutex>& hold) {
  std::vector<open_dir> left;
  left.swap(to_close);
  closing++;
  hold.unlock();
  for (const open_dir& d : left) close_open_dir(d);
  hold.lock();
  closing--;
  fds_held -= left.size();
  room_made();
  if (walk_waiting > 0) work_done.notify_all();
}

// Whether a thread may take the first task in walk order now: only when
// it fits in what may be held ahead (lock held).
bool first_fits() { return !draining && !queue.empty() && fits(*queue.begin()); }

// Takes the first task, does it and publishes what it found (lock held
// but while it runs).
void do_first(std::unique_lock<std::mutex>& hold) {
  if (!to_close.empty()) close_left(hold);
  if (!first_fits()) return;
  task t = *queue.begin();
  queue.erase(queue.begin());
  begin_task(t, 1);
  running++;
  hold.unlock();
  run_task(t);
  hold.lock();
  finish_task(t);
  running--;
  if (walk_waiting > 0) work_done.notify_all();
}

// A thread takes tasks as they fit, else waits for the walk to make room.
void* read_ahead(void*) {
  std::unique_lock<std::mutex> hold(lock);
  for (;;) {
    while (!quitting && !first_fits() && to_close.empty()) {
      if (!draining && !queue.empty()) held_back = 1;
      threads_waiting++;
      work_ready.wait(hold);
      threads_waiting--;
    }
    if (quitting) return nullptr;
    do_first(hold);
  }
}

void reserve_locked(std::unique_lock<std::mutex>& hold);

// The walk's own task: taken from the queue and done here, or, when a
// thread has it under way, waited for, the walk taking the first tasks
// meanwhile as a thread would (lock held).
void do_or_wait(std::unique_lock<std::mutex>& hold, const task& t, int& state) {
  while (state != DONE) {
    // Not begun, or given back by a thread that lacked a descriptor.
    if (state == QUEUED || state == WAITING) {
      if (state == QUEUED) queue.erase(t);
      if (t.piece == LISTING) reserve_locked(hold);
      begin_task(t, 0);
      hold.unlock();
      run_task(t);
      hold.lock();
      finish_task(t);
      return;
    }
    if (first_fits()) {
      do_first(hold);
      continue;
    }
    walk_waiting++;
    work_done.wait(hold);
    walk_waiting--;
  }
}

void close_node(dir_node* d) {
  if (d->fd < 0) return;
  close_open_dir(open_dir{d->fd, d->reader});
  d->fd = -1;
  d->reader = nullptr;
  fds_held--;
}

void drop_node(dir_node* d);

// Gives back all that was read of `d` and below it (no task under way).
void drop_contents(dir_node* d) {
  for (uint32_t p = 0; p < d->pieces.size(); p++) {
    piece& pc = d->pieces[p];
    if (pc.state == QUEUED) queue.erase(task{d, p});
    if (pc.results == nullptr) continue;
    uint32_t count = std::min(d->listing.count - p * PIECE_ENTRIES, PIECE_ENTRIES);
    for (uint32_t i = 0; i < count; i++)
      if (pc.results[i].child != nullptr) drop_node(node_of(pc.results[i].child));
    bytes_ahead -= pc.bytes;
  }
  close_node(d);
  if (d->counted) {
    dirs_ahead--;
    bytes_ahead -= d->bytes;
    d->counted = 0;
  }
  d->pieces.clear();
  d->pieces_queued = 0;
  listing_free(d->listing);
  d->skipped = d->open_err = d->read_err = 0;
}

void drop_node(dir_node* d) {
  if (d->state == QUEUED) queue.erase(task{d, LISTING});
  drop_contents(d);
  delete d;
}

// Makes room for a descriptor the walk needs: once no thread is under
// way, every directory read ahead and not entered is closed and forgotten,
// to be read again when its turn comes (lock held).
int drain(std::unique_lock<std::mutex>& hold) {
  uint64_t held = fds_held;
  draining = 1;
  walk_waiting++;
  // Descriptors a thread is closing are still open until it is done.
  while (running > 0 || closing > 0) work_done.wait(hold);
  walk_waiting--;
  for (dir_node* d : entered) {
    for (uint32_t p = 0; p < d->pieces.size(); p++) {
      piece& pc = d->pieces[p];
      if (pc.results == nullptr || pc.state != DONE) continue;
      uint32_t count = std::min(d->listing.count - p * PIECE_ENTRIES, PIECE_ENTRIES);
      for (uint32_t i = 0; i < count; i++) {
        dir_node* c = node_of(pc.results[i].child);
        if (c == nullptr || c->entered || c->state != DONE) continue;
        drop_contents(c);
        put_in_queue(c, LISTING);
      }
    }
  }
  draining = 0;
  close_left(hold);
  wake_threads();
  return fds_held < held;
}

// Takes a descriptor for the walk's own opening (lock held). Read-ahead
// leaves one free, and the directories entered hold no more than the
// walk on its own would; should nothing be freed, the open says why.
void reserve_locked(std::unique_lock<std::mutex>& hold) {
  while (fds_held + 1 > fds_most && drain(hold)) {
  }
  fds_held++;
}

}  // namespace

int ahead_start(int wanted, uint64_t descriptors, int depth) {
  fds_most = descriptors;
  depth_most = depth;
  fds_held = 0;
  quitting = 0;
  for (thread_count = 0; thread_count < std::min(wanted, THREADS_MOST); thread_count++)
    if (!start_thread(&threads[thread_count], read_ahead, nullptr)) break;
  return thread_count;
}

void ahead_stop() {
  {
    std::lock_guard<std::mutex> hold(lock);
    quitting = 1;
  }
  work_ready.notify_all();
  for (int t = 0; t < thread_count; t++) pthread_join(threads[t], nullptr);
  thread_count = 0;
  for (const open_dir& d : to_close) close_open_dir(d);
  fds_held -= to_close.size();
  to_close.clear();
  held_back = 0;
  if (root != nullptr) drop_node(root);
  root = nullptr;
  entered.clear();
  queue.clear();
  dirs_ahead = 0;
  bytes_ahead = 0;
  // What the threads freed stays in their heaps, resident, unless given
  // back: the reading that follows would hold its budget beside it.
  malloc_trim(0);
}

ahead_dir* ahead_root(int fd, dev_t device) {
  auto* d = new dir_node;
  d->device = device;
  d->entered = 1;
  read_opened(d, fd);
  if (!d->pieces.empty()) take_statuses(d, 0, depth_most);
  std::lock_guard<std::mutex> hold(lock);
  fds_held++;
  finish_listing(d);
  root = d;
  entered.push_back(d);
  return d;
}

const entry_result* ahead_piece(ahead_dir* dir, uint32_t first) {
  dir_node* d = node_of(dir);
  uint32_t p = first / PIECE_ENTRIES;
  if (p == 0) return d->pieces[0].results.get();  // read with the directory
  std::unique_ptr<entry_result[]> walked = std::move(d->pieces[p - 1].results);
  std::unique_lock<std::mutex> hold(lock);
  bytes_ahead -= d->pieces[p - 1].bytes;
  d->pieces[p - 1].bytes = 0;
  room_made();
  do_or_wait(hold, task{d, p}, d->pieces[p].state);
  return d->pieces[p].results.get();
}

ahead_dir* ahead_enter(ahead_dir* dir, uint32_t at) {
  dir_node* d = node_of(dir);
  dir_node* c = node_of(d->pieces[at / PIECE_ENTRIES].results[at % PIECE_ENTRIES].child);
  if (c == nullptr) return nullptr;
  std::unique_lock<std::mutex> hold(lock);
  do_or_wait(hold, task{c, LISTING}, c->state);
  c->entered = 1;
  if (c->counted) {
    c->counted = 0;
    dirs_ahead--;
    bytes_ahead -= c->bytes;
    room_made();
  }
  entered.push_back(c);
  return c;
}

// The walking thread has the most to do: a thread closes what it left,
// unless none is about to.
void ahead_leave(ahead_dir* dir) {
  dir_node* d = node_of(dir);
  uint64_t walked = d->pieces.empty() ? 0 : d->pieces.back().bytes;
  {
    std::unique_lock<std::mutex> hold(lock);
    if (d->fd >= 0) to_close.push_back(open_dir{d->fd, d->reader});
    if (threads_waiting == thread_count && queue.empty()) close_left(hold);
    else if (threads_waiting > 0 && to_close.size() >= 16) work_ready.notify_one();
    bytes_ahead -= walked;
    entered.pop_back();
    if (d->parent != nullptr) d->parent->pieces[d->at / PIECE_ENTRIES].results[d->at % PIECE_ENTRIES].child = nullptr;
    if (d == root) root = nullptr;
    room_made();
  }
  listing_free(d->listing);
  delete d;
}

int ahead_fd(const ahead_dir* dir) { return static_cast<const dir_node*>(dir)->fd; }

void ahead_reserve_descriptor() {
  std::unique_lock<std::mutex> hold(lock);
  reserve_locked(hold);
}

void ahead_release_descriptor() {
  std::lock_guard<std::mutex> hold(lock);
  fds_held--;
  room_made();
}
