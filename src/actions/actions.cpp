#include "actions/actions.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "actions/account.h"
#include "actions/act.h"
#include "actions/freed_space.h"
#include "actions/safe_path.h"
#include "base/settings.h"
#include "base/shortfall.h"
#include "groups/matching.h"
#include "groups/report.h"
#include "listfile/list_file.h"

namespace {

enum { NAME_FILE, NAME_LINK, NAME_LEFT };

// One grouped name as found after the matching.
struct grouped_name {
  file_status st;   // the file's; a link's target's (dev, ino) for NAME_LINK
  uint32_t record;
  uint8_t kind;
  act_outcome left;  // why a NAME_LEFT name is left; once acted on, what became of it
};

static_assert(sizeof(grouped_name) == 64);

std::vector<grouped_name> names;

// The directory of the last name whose status was taken: names come
// folder by folder, and all are taken at one moment.
struct last_dir {
  std::string path;
  int fd = -1;
};

int dir_of(const char* path, const char** base, last_dir& last) {
  unsigned long n = dir_part_length(path);
  if (last.fd >= 0 && last.path.size() == n && last.path.compare(0, n, path, n) == 0) {
    *base = path + n;
    return last.fd;
  }
  if (last.fd >= 0) close(last.fd);
  last.fd = open_parent_dir(path, base);
  last.path.assign(path, last.fd >= 0 ? n : 0);
  return last.fd;
}

// Takes the status of the name of `record` without following links.
grouped_name take_status(uint32_t record, const char* path, last_dir& last) {
  grouped_name g = {};
  g.record = record;
  const char* base;
  int dir = dir_of(path, &base, last);
  struct stat st;
  if (dir < 0 || fstatat(dir, base, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    g.kind = NAME_LEFT;
    g.left = {REASON_SYSTEM, errno};
  } else if (S_ISLNK(st.st_mode)) {
    g.kind = NAME_LINK;
    if (fstatat(dir, base, &st, 0) == 0) status_of(st, &g.st);
  } else {
    g.kind = S_ISREG(st.st_mode) ? NAME_FILE : NAME_LEFT;
    g.left = {REASON_CHANGED, 0};
    status_of(st, &g.st);
    if (g.kind == NAME_FILE) note_file_system(dir, g.st.dev);
  }
  return g;
}

// The groups as names in report order; `starts` holds where each begins.
void take_groups(std::vector<uint32_t>& starts) {
  std::vector<uint8_t> seen(node_count, 0);
  last_dir last;
  for (uint32_t node = 0; node < node_count; node++) {
    if (node_list[node].twin == NO_NODE || seen[node]) continue;
    starts.push_back(uint32_t(names.size()));
    for (uint32_t m = node; m != NO_NODE; m = node_list[m].twin) {
      seen[m] = 1;
      list_record r;
      if (read_record(m, &r) == nullptr) break;
      names.push_back(take_status(m, r.name, last));
    }
  }
  if (last.fd >= 0) close(last.fd);
  starts.push_back(uint32_t(names.size()));
}

bool same_file(const file_status& a, const file_status& b) { return a.dev == b.dev && a.ino == b.ino; }

// Files (device, inode) of one group.
struct file_key_hash {
  size_t operator()(const file_status& f) const { return size_t(f.ino * 0x9e3779b97f4a7c15ull ^ f.dev); }
};
struct file_key_equal {
  bool operator()(const file_status& a, const file_status& b) const { return same_file(a, b); }
};
using file_set = std::unordered_set<file_status, file_key_hash, file_key_equal>;

bool counts_as_failure(int reason) {
  return reason != REASON_DONE && reason != REASON_SAME_FILE && reason != REASON_SYMLINK &&
         reason != REASON_LINKED_FROM_GROUP;
}

const char* done_word() {
  if (dry_run) return action == ACTION_LINK ? "would link" : action == ACTION_REFLINK ? "would share" : "would remove";
  return action == ACTION_LINK ? "linked" : action == ACTION_REFLINK ? "shared" : "removed";
}

const char* verb() { return action == ACTION_LINK ? "link" : action == ACTION_REFLINK ? "share" : "remove"; }

uint64_t acted = 0, left_count = 0, would_free = 0;

// What becomes of name `i` of a group whose kept name is `kept` (or -1).
act_outcome decide(size_t i, long kept, file_status* kept_st, const char* kept_path, const char* path,
                   const file_set& done_files, const file_set& link_targets) {
  const grouped_name& g = names[i];
  if (g.kind == NAME_LEFT) return g.left;
  if (g.kind == NAME_LINK)
    return {kept >= 0 && same_file(g.st, *kept_st) ? REASON_SAME_FILE : REASON_SYMLINK, 0};
  if (done_files.count(g.st)) return {REASON_SAME_FILE, 0};
  if (action == ACTION_REMOVE && link_targets.count(g.st)) return {REASON_LINKED_FROM_GROUP, 0};
  return act_on_member(kept_path, kept_st, path, g.st);
}

// Counts the outcome of a name other than the kept one and says a failure.
void count_outcome(const char* path, const act_outcome& out, const file_status& st) {
  if (out.reason == REASON_DONE) {
    acted++;
    if (action == ACTION_REFLINK || st.nlink == 1) would_free += st.size;
    return;
  }
  left_count++;
  if (counts_as_failure(out.reason)) say_shortfall("cannot %s %s: %s", verb(), path, reason_text(out));
}

// The account of one group, once all of it is done; names are read back
// from the list file.
void write_group(uint32_t first, uint32_t end, long kept) {
  account_group_start();
  for (uint32_t i = first; i < end; i++) {
    list_record r;
    if (read_record(names[i].record, &r) == nullptr) break;
    const act_outcome& out = names[i].left;
    if (long(i) == kept) account_member("kept", r.name, nullptr);
    else if (out.reason == REASON_DONE) account_member(done_word(), r.name, nullptr);
    else account_member("left", r.name, reason_text(out));
  }
  account_group_end();
}

void act_on_group(uint32_t first, uint32_t end) {
  long kept = -1;
  for (uint32_t i = first; i < end && kept < 0; i++)
    if (names[i].kind == NAME_FILE) kept = long(i);
  file_set done_files, link_targets;
  for (uint32_t i = first; i < end; i++)
    if (names[i].kind == NAME_LINK) link_targets.insert(names[i].st);
  file_status kept_st = {};
  list_record kept_record;
  if (kept >= 0) {
    kept_st = names[kept].st;
    done_files.insert(kept_st);
    if (read_record(names[kept].record, &kept_record) == nullptr) return;
  }
  for (uint32_t i = first; i < end; i++) {
    if (long(i) == kept) continue;
    list_record r;
    if (read_record(names[i].record, &r) == nullptr) break;
    act_outcome out = decide(i, kept, &kept_st, kept_record.name, r.name, done_files, link_targets);
    // Each file once: a later name of it is the same file.
    if (names[i].kind == NAME_FILE) done_files.insert(names[i].st);
    names[i].left = out;
    count_outcome(r.name, out, names[i].st);
  }
  write_group(first, end, kept);
}

}  // namespace

int run_actions() {
  std::vector<uint32_t> starts;
  take_groups(starts);
  // A broken lease is seen through F_GETLEASE; its signal is not wanted.
  signal(SIGIO, SIG_IGN);
  if (summary_only && !dry_run) measure_free_space_before();
  for (size_t g = 0; g + 1 < starts.size(); g++) {
    if (starts[g] == starts[g + 1]) continue;
    act_on_group(starts[g], starts[g + 1]);
  }
  int64_t freed = dry_run ? int64_t(would_free) : summary_only ? measure_space_freed() : 0;
  account_finish(acted, left_count, freed);
  forget_file_systems();
  names.clear();
  names.shrink_to_fit();
  return out_flush();
}
