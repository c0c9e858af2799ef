#include "cached/cached_statuses.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "base/processors.h"
#include "cache/identity.h"
#include "budget/budget.h"
#include "paths/names.h"
#include "reading/reader.h"
#include "listfile/list_file.h"

namespace {

// Members a thread takes at a time, and the members that make another
// thread worth starting (a thread costs about what a few dozen statuses do).
constexpr uint32_t CLAIM = 64;
constexpr uint32_t SHARED_MEMBERS = 1024;
constexpr uint32_t SHARED_LEAST = 2 * SHARED_MEMBERS;
constexpr int HELPERS_MOST = 7;

struct member_job {
  member_visit visit;
  claim_visit visit_claim;  // instead of `visit`, where set
  void* ctx;
  bool stop_at_failure;
  uint32_t end;
  std::atomic<uint32_t> next;
  std::atomic<int> sound;  // cleared by the first visit that fails
};

// Members [first, last) of the job.
void visit_range(member_job& job, member_source& source, uint32_t first, uint32_t last) {
  for (uint32_t k = first; k < last; k++) {
    if (job.stop_at_failure && !job.sound.load(std::memory_order_relaxed)) return;
    if (!job.visit(job.ctx, source, k)) job.sound.store(0, std::memory_order_relaxed);
  }
}

void visit_claimed(member_job& job, member_source& source, ring* files) {
  for (uint32_t first; (first = job.next.fetch_add(CLAIM)) < job.end;) {
    uint32_t last = first + CLAIM < job.end ? first + CLAIM : job.end;
    if (job.visit_claim == nullptr) visit_range(job, source, first, last);
    else if (!(job.stop_at_failure && !job.sound.load(std::memory_order_relaxed)) &&
             !job.visit_claim(job.ctx, source, first, last, files != nullptr && files->fd >= 0 ? files : nullptr))
      job.sound.store(0, std::memory_order_relaxed);
  }
}

// A helper holds a window of records and a descriptor to open members
// with, taken from the budgets without waiting.

struct helper_thread {
  member_job* job;
  member_source source;
  ring files;  // for a job of claims, where one can be had
  pthread_t id;
};

int equip(helper_thread& h) {
  if (!spare_descriptor_try_take()) return 0;
  if (!memory_try_take(RECORD_WINDOW_BYTES)) return spare_descriptor_give(), 0;
  h.source = member_source{static_cast<list_record*>(malloc(RECORD_WINDOW_BYTES)), 0, 0, give_back_none, nullptr};
  if (h.source.records != nullptr) return 1;
  memory_give(RECORD_WINDOW_BYTES);
  spare_descriptor_give();
  return 0;
}

void unequip(helper_thread& h) {
  free(h.source.records);
  memory_give(RECORD_WINDOW_BYTES);
  spare_descriptor_give();
}

void* helper_run(void* arg) {
  helper_thread& h = *static_cast<helper_thread*>(arg);
  // A ring serves the thread that made it; its maps come out of the
  // memory budget, its descriptor out of the spare ones.
  bool ring_held = h.job->visit_claim != nullptr && rings_allowed() && memory_try_take(RING_BYTES);
  h.files = ring{};
  if (ring_held && !ring_start(h.files)) {
    memory_give(RING_BYTES);
    ring_held = false;
  }
  visit_claimed(*h.job, h.source, ring_held ? &h.files : nullptr);
  if (ring_held) {
    ring_stop(h.files);
    memory_give(RING_BYTES);
  }
  return nullptr;
}

// Starts up to `want` helpers on the job; returns how many run.
int start_helpers(member_job& job, helper_thread* helpers, int want) {
  int started = 0;
  for (; started < want; started++) {
    helper_thread& h = helpers[started];
    h.job = &job;
    if (!equip(h)) break;
    if (!start_thread(&h.id, helper_run, &h)) {
      unequip(h);
      break;
    }
  }
  return started;
}

// The status of member k before the reading into its `before`. 0 when it
// cannot be opened or asked, or is no regular file of the bucket's size now.
int status_before(bucket_state& b, member_source& source, uint32_t k, bool open_it) {
  cached_member& x = b.m[k];
  const char* path = find_path(source, x.record);
  if (path == nullptr) return 0;
  if (!open_it) return identity_of_path(path, &x.before) && x.before.size == b.size;
  int fd = open_member_file(path);
  if (fd < 0) return 0;
  int got = identity_of_fd(fd, &x.before);
  close(fd);
  x.opened = 1;
  return got && x.before.size == b.size;
}

// The status of member k as it was listed, else asked, into its `before`:
// from the names held, else from its record, else (a record that keeps
// none) asked by path. 0 as status_before.
int status_listed(bucket_state& b, member_source& source, uint32_t k) {
  cached_member& x = b.m[k];
  const char* name = names_find_listed(x.record);
  if (name == nullptr) name = find_listed_name(source, x.record);
  listed_status listed;
  // Listed with the bucket's size, as a regular file.
  if (name != nullptr && listed_status_of(name, &listed) && identity_of_listed(listed, name, b.size, &x.before))
    return 1;
  return status_before(b, source, k, false);
}

// What the reads of member k saw: 0 when it changed since `before`;
// `storable` is kept only when its entry may be made (identity.h): every
// descriptor it was read through showed `before`, under a lease where
// it is young (read_watch.h).
int status_after(bucket_state& b, uint32_t k) {
  cached_member& x = b.m[k];
  if (!x.read) return 1;
  file_identity after = x.before;
  after.btime = x.seen.btime;
  bool settled = watch_settled(x.seen) && (x.before.btime == 0 || x.before.btime == after.btime);
  if (x.before.btime == 0) x.before.btime = after.btime;
  x.storable = x.storable && x.keyed && settled && identity_settled(x.before, after, b.start);
  return !x.seen.differs;
}

struct status_ask {
  bucket_state* b;
  status_pass pass;
};

int ask_one(void* ctx, member_source& source, uint32_t k) {
  const status_ask& a = *static_cast<const status_ask*>(ctx);
  if (a.pass == STATUS_LISTED) return status_listed(*a.b, source, k);
  return status_before(*a.b, source, k, a.pass == STATUS_OPENED);
}

}  // namespace

int members_shared(uint32_t members) { return members >= SHARED_LEAST; }

int ask_listed(bucket_state& b, member_source& source, uint32_t k) { return status_listed(b, source, k); }


int open_member_file(const char* path) {
  count_open();
  return open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

namespace {

// The job's members on the caller's thread and on helpers beside it.
int run_job(member_job& job, member_source& source, ring* files) {
  uint32_t members = job.end > job.next ? job.end - job.next : 0;
  int wanted = members >= SHARED_LEAST ? int(members / SHARED_MEMBERS) - 1 : 0;
  int granted = threads_try_take(wanted < HELPERS_MOST ? wanted : HELPERS_MOST);
  helper_thread helpers[HELPERS_MOST];
  int running = granted > 0 ? start_helpers(job, helpers, granted) : 0;
  visit_claimed(job, source, files);
  for (int i = 0; i < running; i++) {
    pthread_join(helpers[i].id, nullptr);
    unequip(helpers[i]);
  }
  threads_give(granted);
  return job.sound.load();
}

}  // namespace

int share_members(uint32_t first, uint32_t end, member_source& source, member_visit visit, void* ctx,
                  bool stop_at_failure) {
  member_job job{visit, nullptr, ctx, stop_at_failure, end, {first}, {1}};
  return run_job(job, source, nullptr);
}

int share_claims(uint32_t first, uint32_t end, member_source& source, claim_visit visit, void* ctx, ring* files) {
  member_job job{nullptr, visit, ctx, true, end, {first}, {1}};
  return run_job(job, source, files);
}

int ask_statuses(bucket_state& b, uint32_t first, uint32_t end, status_pass pass) {
  if (pass == STATUS_AFTER) {  // no call: the reads asked them
    int same = 1;
    for (uint32_t k = first; k < end; k++) same &= status_after(b, k);
    return same;
  }
  status_ask a{&b, pass};
  return share_members(first, end, *b.source, ask_one, &a, pass != STATUS_AFTER);
}
