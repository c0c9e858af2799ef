#include "stages/worker.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "budget/budget.h"
#include "budget/buffers.h"

namespace {

// What a thread keeps between buckets of per-member state; more is given
// back after each.
constexpr uint32_t KEPT_MEMBERS = 1024;

// For tests: growths still to fail, as when memory runs out.
std::atomic<int> failed_growths{0};
std::atomic<int> failed_set_growths{0};

// The two pieces and the maps of a ring (made when first asked for), held
// from the first bucket that reads on; the window of records from the
// first bucket on: a thread's least.
constexpr size_t PIECES_BYTES = 2 * PIECE + RING_BYTES;

void free_members(worker_state& w) {
  free(w.members);
  free(w.scratch);
  free(w.class_of);
  free(w.class_records);
  w.members = nullptr;
  w.scratch = nullptr;
  w.class_of = w.class_records = nullptr;
  memory_give(w.member_room * MEMBER_BYTES);
  w.member_room = 0;
}

void free_lockstep(worker_state& w) {
  unmap_buffer(w.lockstep, w.lockstep_room);
  w.lockstep = nullptr;
  memory_give(w.lockstep_room);
  w.lockstep_room = 0;
}

void free_pieces(worker_state& w) {
  unmap_buffer(w.piece_a, PIECE);
  unmap_buffer(w.piece_b, PIECE);
  w.piece_a = w.piece_b = nullptr;
  w.pieces_held = 0;
  memory_give(PIECES_BYTES);
}

void free_window(worker_state& w) {
  free(w.source.records);
  w.source.records = nullptr;
  w.window_held = 0;
  memory_give(RECORD_WINDOW_BYTES);
}

// The window and, when `pieces`, the pieces, their memory taken already.
// What cannot be had is given back at once.
int reserve_pieces(worker_state& w, bool pieces) {
  if (!w.window_held) {
    w.window_held = 1;
    w.source.records = static_cast<list_record*>(malloc(RECORD_WINDOW_BYTES));
    if (w.source.records == nullptr) return free_window(w), 0;
  }
  if (!pieces || w.pieces_held) return 1;
  w.pieces_held = 1;
  w.piece_a = map_buffer(PIECE, false);
  w.piece_b = map_buffer(PIECE, false);
  if (w.piece_a != nullptr && w.piece_b != nullptr) return 1;
  free_pieces(w);
  return 0;
}

// The side-by-side buffer a thread keeps from one bucket to the next: a
// quarter of the budget, so that the buffers kept by the threads that
// take buckets leave room for the state of any bucket the stage loop
// takes (lean.h: at most half the budget). From half a huge page on it is
// a whole one, as the buffer grows: a budget cut by the cache's store
// (6 MiB: a quarter is 1.5 MiB) would else split the huge page after each
// bucket and fault it in again at the next.
uint64_t kept_lockstep_most() {
  uint64_t most = memory_budget() / 4;
  return most >= HUGE_PAGE / 2 && most < HUGE_PAGE ? HUGE_PAGE : most;
}

// Cuts the side-by-side buffer back to `room` bytes, its first pages left
// in place for the next bucket; 0 unmaps it.
void cut_lockstep(worker_state& w, size_t room) {
  if (w.lockstep_room <= room) return;
  if (room == 0) {
    free_lockstep(w);
    return;
  }
  munmap(w.lockstep + room, w.lockstep_room - room);
  memory_give(w.lockstep_room - room);
  w.lockstep_room = room;
}

// Gives back the buffer kept between buckets and stops counting the
// thread at work.
void give_back_kept(worker_state& w) {
  free_lockstep(w);
  w.counted = 0;
  work_done();
}

}  // namespace

int worker_start_bucket(worker_state& w, uint32_t count, uint64_t extra, bool pieces) {
  bool grow = count > w.member_room;
  if (grow) free_members(w);
  uint64_t need = (pieces && !w.pieces_held ? PIECES_BYTES : 0) + (w.window_held ? 0 : RECORD_WINDOW_BYTES) +
                  (grow ? uint64_t(count) * MEMBER_BYTES : 0) + extra;
  // A thread that kept its buffer is still counted at work: it goes on
  // when this bucket fits beside it, else it gives the buffer back before
  // it may wait, so that no thread waits for memory that is only kept.
  if (w.counted && (memory_wanted() || !memory_try_take(need))) give_back_kept(w);
  if (!w.counted) memory_take_to_work(need);
  w.counted = 1;
  // The room is counted from here (it is in `need`), and given back by
  // free_members. Arrays that could not all be made are none: a later
  // bucket that fits the room must not find it empty.
  if (grow) w.member_room = count;
  if (!reserve_pieces(w, pieces)) {
    if (grow) free_members(w);
    return 0;
  }
  if (!grow) return 1;
  w.members = static_cast<member*>(malloc(count * sizeof(member)));
  w.scratch = static_cast<split_entry*>(malloc(count * sizeof(split_entry)));
  w.class_of = static_cast<uint32_t*>(malloc(count * sizeof(uint32_t)));
  w.class_records = static_cast<uint32_t*>(malloc(count * sizeof(uint32_t)));
  if (failed_growths.load(std::memory_order_relaxed) > 0 && failed_growths.fetch_sub(1) > 0) {
    free(w.class_records);
    w.class_records = nullptr;
  }
  if (w.members != nullptr && w.scratch != nullptr && w.class_of != nullptr && w.class_records != nullptr) return 1;
  free_members(w);
  return 0;
}

int worker_reserve_lockstep(worker_state& w, size_t bytes) {
  bytes = bytes < 4096 ? 4096 : (bytes + 4095) / 4096 * 4096;  // empty ranges still need a place
  if (bytes <= w.lockstep_room) return 1;
  // Grown at least twice over, while the budget has room for that: a
  // thread maps its buffer a few times a run, whatever the number of sets.
  // From half a huge page on it is at least one, which is put in place at
  // once; beyond that no more is held in memory than asked for.
  size_t room = std::max(bytes, 2 * w.lockstep_room);
  if (room >= HUGE_PAGE / 2 && room < HUGE_PAGE) room = HUGE_PAGE;
  if (!memory_try_take(room - w.lockstep_room)) {
    room = bytes;
    if (!memory_try_take(room - w.lockstep_room)) return 0;
  }
  unmap_buffer(w.lockstep, w.lockstep_room);
  w.lockstep_room = room;  // taken: the old room and what was added
  w.lockstep = map_buffer(room, true);
  if (w.lockstep != nullptr) return 1;
  free_lockstep(w);
  return 0;
}

int worker_push_set(worker_state& w, const set_work& set) {
  if (w.set_count == w.set_room) {
    uint32_t room = w.set_room ? w.set_room * 2 : 64;
    uint64_t more = (room - w.set_room) * sizeof(set_work);
    memory_take(more);
    void* grown = failed_set_growths.load(std::memory_order_relaxed) > 0 && failed_set_growths.fetch_sub(1) > 0
                      ? nullptr
                      : realloc(w.sets, room * sizeof(set_work));
    // Not grown: the stack and its room stay as they were, for the next bucket too.
    if (grown == nullptr) return memory_give(more), 0;
    w.sets = static_cast<set_work*>(grown);
    w.set_room = room;
  }
  w.sets[w.set_count++] = set;
  return 1;
}

void worker_end_bucket(worker_state& w) {
  // Given back before the thread stops counting as at work: a thread that
  // waits for memory may take it regardless once none is at work.
  if (w.member_room > KEPT_MEMBERS) free_members(w);
  cut_lockstep(w, memory_wanted() ? 0 : size_t(kept_lockstep_most()) / 4096 * 4096);
  // A thread that keeps its buffer stays counted at work until its next
  // bucket or the end of the run.
  if (w.lockstep != nullptr) return;
  w.counted = 0;
  work_done();
}

int helper_equip(unsigned char** piece, member_source* source) {
  if (!spare_descriptor_try_take()) return 0;
  if (!memory_try_take(HELPER_BYTES)) {
    spare_descriptor_give();
    return 0;
  }
  *piece = map_buffer(PIECE, false);
  *source = member_source{static_cast<list_record*>(malloc(RECORD_WINDOW_BYTES)), 0, 0,
                          give_back_none, nullptr};
  if (*piece != nullptr && source->records != nullptr) return 1;
  helper_unequip(*piece, *source);
  return 0;
}

void helper_unequip(unsigned char* piece, member_source& source) {
  unmap_buffer(piece, PIECE);
  free(source.records);
  source.records = nullptr;
  memory_give(HELPER_BYTES);
  spare_descriptor_give();
}

ring* worker_ring(worker_state& w) {
  if (w.ring_state == RING_NOT_ASKED) {
    w.ring_state = RING_NONE;
    if (rings_allowed() && ring_start(w.files_ring)) w.ring_state = RING_MADE;
  }
  return w.files_ring.fd >= 0 ? &w.files_ring : nullptr;
}

void worker_release(worker_state& w) {
  if (w.counted) give_back_kept(w);
  ring_stop(w.files_ring);
  w.ring_state = RING_NOT_ASKED;
  free_members(w);
  free_lockstep(w);
  free(w.sets);
  w.sets = nullptr;
  w.set_count = 0;
  if (w.pieces_held) free_pieces(w);
  if (w.window_held) free_window(w);
  memory_give(w.set_room * sizeof(set_work));
  w.set_room = 0;
}

void set_worker_failed_growths(int count) { failed_growths = count; }

void set_worker_failed_set_growths(int count) { failed_set_growths = count; }
