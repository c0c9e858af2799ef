#include "actions/actions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "actions/account.h"
#include "actions/act.h"
#include "actions/freed_space.h"
#include "actions/safe_path.h"
#include "base/settings.h"
#include "base/shortfall.h"
#include "cache/identity.h"
#include "groups/arranged.h"
#include "groups/matching.h"
#include "groups/report_out.h"
#include "listfile/list_file.h"
#include "listfile/make_list.h"

namespace {

enum { NAME_FILE, NAME_LINK, NAME_LEFT };

// A grouped name on a file system where a device and inode may not name
// one file (its flag beside the listing's).
constexpr uint8_t UNTRUSTED = 0x80;

// One grouped name as found after the matching.
struct grouped_name {
  file_status st;  // the file's; a link's target's (dev, ino) for NAME_LINK
  uint32_t record;
  uint8_t kind;
  uint8_t flags;     // the listing's PLACE_ flags, and UNTRUSTED
  act_outcome left;  // why a NAME_LEFT name is left; once acted on, what became of it
};

static_assert(sizeof(grouped_name) == 80);

// Every grouped name in report order, and where each group starts
// (group_count + 1 entries, the last the end).
grouped_name* names = nullptr;
uint32_t name_count = 0;
uint32_t* starts = nullptr;
uint32_t group_count = 0;

// The directories of the last two names whose status was taken, the one
// used last first: names come group by group, a group's often from two
// folders (the originals and their copies), and all are taken at one
// moment.
struct open_dir {
  std::string path;
  int fd = -1;
  dir_identity id = {};
};

// The directory of `path`, opened as the name was read, or null.
const open_dir* dir_of(const char* path, const char** base, open_dir* recent) {
  unsigned long n = dir_part_length(path);
  for (int i = 0; i < 2 && path[n] != '\0'; i++) {
    const open_dir& d = recent[i];
    if (d.fd >= 0 && d.path.size() == n && d.path.compare(0, n, path, n) == 0) {
      if (i == 1) std::swap(recent[0], recent[1]);
      *base = path + n;
      return &recent[0];
    }
  }
  std::swap(recent[0], recent[1]);  // the older one makes room
  open_dir& d = recent[0];
  if (d.fd >= 0) close(d.fd);
  d.fd = open_parent_dir(path, base, &d.id);
  d.path.assign(path, d.fd >= 0 ? n : 0);
  return d.fd >= 0 ? &d : nullptr;
}

// Whether the status `st`, taken in the directory `dir`, is of the file
// the listing found: the same file (a link's target's for a link) in the
// same directory. A folder on the way swapped since for a link to
// another tree, or a name that now leads to another file, fails.
bool as_listed(const listed_place& place, const dir_identity& dir, const struct stat& st) {
  return place.dir_dev == dir.dev && place.dir_ino == dir.ino && uint64_t(st.st_dev) == place.dev &&
         uint64_t(st.st_ino) == place.ino;
}

// Takes the status of the name of `record` without following links; a
// name that no longer leads where it was listed is left as changed.
grouped_name take_status(uint32_t record, const list_record& r, open_dir* recent) {
  grouped_name g = {};
  g.record = record;
  const char* base;
  listed_place place;
  const open_dir* dir = dir_of(r.name, &base, recent);
  struct stat st;
  if (dir == nullptr || fstatat(dir->fd, base, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    g.kind = NAME_LEFT;
    g.left = {REASON_SYSTEM, errno};
    return g;
  }
  bool placed = place_of_record(record, r, &place);
  if (placed) g.flags = uint8_t(place.flags);
  if (groups_with_references() && !fs_trusted(dir->fd)) g.flags |= UNTRUSTED;
  if (S_ISLNK(st.st_mode)) {
    g.kind = NAME_LINK;
    if (fstatat(dir->fd, base, &st, 0) == 0) status_of(st, &g.st);
    if (!placed || !as_listed(place, dir->id, st)) g = {{}, record, NAME_LEFT, g.flags, {REASON_CHANGED, 0}};
    return g;
  }
  g.kind = S_ISREG(st.st_mode) && placed && as_listed(place, dir->id, st) ? NAME_FILE : NAME_LEFT;
  g.left = {REASON_CHANGED, 0};
  status_of(st, &g.st);
  g.st.dir = dir->id;
  if (g.kind == NAME_FILE && summary_only && !dry_run) note_file_system(dir->fd, g.st.dev);
  return g;
}

bool same_file(const file_status& a, const file_status& b) { return a.dev == b.dev && a.ino == b.ino; }

// The groups as names in report order, with the status of each. Returns
// 0 when the memory for them cannot be had.
account_counts counts = {};

int take_groups(uint32_t* largest) {
  uint32_t total = 0, groups = 0;
  *largest = 0;
  if (!groups_arranged() && !arrange_chains()) return 0;
  // Also the summary as the report's -m counts it: members beyond the first.
  group_cursor c;
  for (bool more = first_group(&c); more; more = next_group(&c)) {
    groups++;
    for (; c.member != NO_NODE; next_member(&c)) {
      if (c.at > 0) counts.duplicate_files++, counts.bytes += node_list[c.member].size;
      total++;
      *largest = std::max(*largest, c.at + 1);
    }
  }
  counts.groups = groups;
  names = static_cast<grouped_name*>(calloc(total + 1, sizeof(grouped_name)));
  starts = static_cast<uint32_t*>(calloc(groups + 1, sizeof(uint32_t)));
  if (names == nullptr || starts == nullptr) return 0;
  open_dir recent[2];
  for (bool more = first_group(&c); more; more = next_group(&c)) {
    starts[group_count++] = name_count;
    for (; c.member != NO_NODE; next_member(&c)) {
      list_record r;
      if (read_record(c.member, &r) == nullptr) break;
      names[name_count++] = take_status(c.member, r, recent);
    }
  }
  for (const open_dir& d : recent)
    if (d.fd >= 0) close(d.fd);
  starts[group_count] = name_count;
  return 1;
}

// The files (device, inode) of one group's names: an open-addressed table
// of name indices, emptied for the next group by a new generation.
struct file_table {
  uint64_t* slots = nullptr;  // generation << 32 | name index
  uint64_t mask = 0;
  uint64_t generation = 0;
};

int make_table(file_table& t, uint32_t largest) {
  uint64_t cap = 16;
  while (cap < 2 * uint64_t(largest)) cap *= 2;
  t.slots = static_cast<uint64_t*>(calloc(cap, sizeof(uint64_t)));
  t.mask = cap - 1;
  return t.slots != nullptr;
}

uint64_t slot_of(const file_table& t, const file_status& f) {
  return (f.ino * 0x9e3779b97f4a7c15ull ^ f.dev * 0xc2b2ae3d27d4eb4full) >> 7 & t.mask;
}

// Whether a name of the file of `f` is in the table; adds `index` (a name
// of it) when not and `index` is not NO_NODE.
bool table_has(file_table& t, const file_status& f, uint32_t index) {
  for (uint64_t i = slot_of(t, f);; i = (i + 1) & t.mask) {
    if (t.slots[i] >> 32 != t.generation) {
      if (index != NO_NODE) t.slots[i] = t.generation << 32 | index;
      return false;
    }
    if (same_file(names[uint32_t(t.slots[i])].st, f)) return true;
  }
}

file_table done_files, link_targets;

bool counts_as_failure(int reason) {
  return reason != REASON_DONE && reason != REASON_SAME_FILE && reason != REASON_SYMLINK &&
         reason != REASON_LINKED_FROM_GROUP && reason != REASON_REFERENCE && reason != REASON_NO_REFERENCE_KEPT;
}

const char* done_word() {
  if (dry_run) return action == ACTION_LINK ? "would link" : action == ACTION_REFLINK ? "would share" : "would remove";
  return action == ACTION_LINK ? "linked" : action == ACTION_REFLINK ? "shared" : "removed";
}

const char* verb() { return action == ACTION_LINK ? "link" : action == ACTION_REFLINK ? "share" : "remove"; }

uint64_t would_free = 0;
// The group acted on has reference names, all of them symbolic links: no
// reference file can be kept, and nothing changed.
bool only_linked_references = false;

// What becomes of name `i` of a group whose kept name is `kept` (or -1).
act_outcome decide(uint32_t i, long kept, file_status* kept_st, const char* kept_path, const char* path) {
  const grouped_name& g = names[i];
  if (groups_with_references()) {
    // No reference file is acted on, nor a file that might be one.
    if (g.flags & PLACE_REFERENCE) return {REASON_REFERENCE, 0};
    if (g.flags & (PLACE_UNCERTAIN | UNTRUSTED)) return {REASON_CANNOT_TELL, 0};
    if (kept < 0) return {only_linked_references ? REASON_NO_REFERENCE_KEPT : REASON_CHANGED, 0};
  }
  if (g.kind == NAME_LEFT) return g.left;
  if (g.kind == NAME_LINK) return {kept >= 0 && same_file(g.st, *kept_st) ? REASON_SAME_FILE : REASON_SYMLINK, 0};
  // Each file once: a later name of it is the same file.
  if (table_has(done_files, g.st, i)) return {REASON_SAME_FILE, 0};
  if (action == ACTION_REMOVE && table_has(link_targets, g.st, NO_NODE)) return {REASON_LINKED_FROM_GROUP, 0};
  return act_on_member(kept_path, kept_st, path, g.st);
}

// Counts the outcome of a name other than the kept one and says a failure.
void count_outcome(const char* path, const act_outcome& out, const file_status& st) {
  if (out.reason == REASON_DONE) {
    counts.acted++;
    if (action == ACTION_REFLINK || st.nlink == 1) would_free += st.size;
    return;
  }
  counts.left++;
  if (counts_as_failure(out.reason)) say_shortfall("cannot %s %s: %s", verb(), path, reason_text(out));
}

// The account of one group, once all of it is done; names are read back
// from the list file.
void write_group(uint32_t first, uint32_t end, long kept) {
  account_group_start(node_list[names[first].record].size);
  for (uint32_t i = first; i < end && vertical == STYLE_JSON; i++) {
    list_record r;
    if (read_record(names[i].record, &r) == nullptr) break;
    account_file(r.name);
  }
  for (uint32_t i = first; i < end; i++) {
    list_record r;
    if (read_record(names[i].record, &r) == nullptr) break;
    const act_outcome& out = names[i].left;
    if (long(i) == kept)
      account_member("kept", r.name, nullptr);
    else if (out.reason == REASON_DONE)
      account_member(done_word(), r.name, nullptr);
    else
      account_member("left", r.name, reason_text(out));
  }
  account_group_end();
}

void act_on_group(uint32_t first, uint32_t end) {
  // The kept file: the first file in report order, with references the
  // first of the reference files (which the arrangement put first).
  long kept = -1;
  for (uint32_t i = first; i < end && kept < 0; i++)
    if (names[i].kind == NAME_FILE && (!groups_with_references() || (names[i].flags & PLACE_REFERENCE))) kept = long(i);
  done_files.generation++;
  link_targets.generation++;
  for (uint32_t i = first; i < end; i++)
    if (names[i].kind == NAME_LINK) table_has(link_targets, names[i].st, i);
  only_linked_references = kept < 0;
  for (uint32_t i = first; i < end; i++)
    if ((names[i].flags & PLACE_REFERENCE) && names[i].kind != NAME_LINK) only_linked_references = false;
  file_status kept_st = {};
  list_record kept_record;
  if (kept >= 0) {
    kept_st = names[kept].st;
    table_has(done_files, kept_st, uint32_t(kept));
    if (read_record(names[kept].record, &kept_record) == nullptr) return;
  }
  uint32_t i = first;
  for (; i < end; i++) {
    if (long(i) == kept) continue;
    list_record r;
    if (read_record(names[i].record, &r) == nullptr) break;  // said; the group ends here
    act_outcome out = decide(i, kept, &kept_st, kept_record.name, r.name);
    names[i].left = out;
    count_outcome(r.name, out, names[i].st);
  }
  write_group(first, i, kept);
}

// Acting on a report read back, the files were not read just before, as
// a matching reads them: the comparison at each member would then read
// two files from the disk at a time. Names up to this far ahead have
// their files' reading started (posix_fadvise), so that the disk works on
// many at once; a few at a time, and only when the first file of those
// few is not in memory (a read that may not wait says so), so that a run
// whose files are in memory pays one open in so many.
constexpr uint32_t NAMES_READ_AHEAD = 256, NAMES_PROBED_TOGETHER = 32;
uint32_t read_ahead_to = 0;

// The file of name `i` open for reading, -1 when it is not the regular
// file found after the matching. Its path is taken with no symbolic link
// followed at all (openat2), so that nothing put in its place meanwhile
// through a swapped folder (a device, say) is ever opened; a name with a
// link on its way is not read ahead.
int open_to_read_ahead(uint32_t i, list_record* r) {
  if (names[i].kind != NAME_FILE || read_record(names[i].record, r) == nullptr) return -1;
  open_how how = {};
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  int fd = int(syscall(SYS_openat2, AT_FDCWD, r->name, &how, sizeof how));
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_dev) != names[i].st.dev ||
                  uint64_t(st.st_ino) != names[i].st.ino)) {
    close(fd);
    fd = -1;
  }
  return fd;
}

// Whether the first bytes of the open file are in memory.
bool in_memory(int fd) {
  char byte;
  iovec v = {&byte, 1};
  return preadv2(fd, &v, 1, 0, RWF_NOWAIT) >= 0 || errno != EAGAIN;
}

void read_ahead_names(uint32_t up_to) {
  if (from_report == nullptr || dry_run || action == ACTION_REFLINK) return;
  while (read_ahead_to < up_to && read_ahead_to < name_count) {
    uint32_t end = std::min(name_count, read_ahead_to + NAMES_PROBED_TOGETHER);
    bool cold = false;
    for (uint32_t i = read_ahead_to; i < end; i++) {
      list_record r;
      int fd = open_to_read_ahead(i, &r);
      if (fd < 0) continue;
      cold = cold || !in_memory(fd);
      if (cold) posix_fadvise(fd, 0, off_t(names[i].st.size), POSIX_FADV_WILLNEED);
      close(fd);
      if (!cold) break;  // in memory: the rest of these few likely too
    }
    read_ahead_to = end;
  }
}

void release_groups() {
  forget_file_systems();
  free(names);
  free(starts);
  free(done_files.slots);
  free(link_targets.slots);
  names = nullptr;
  starts = nullptr;
  done_files = {};
  link_targets = {};
  name_count = group_count = 0;
  counts = {};
  would_free = 0;
}

}  // namespace

int run_actions() {
  uint32_t largest = 0;
  if (!references_whole()) {
    say_shortfall("nothing acted on: not every reference could be searched");
    return out_flush();
  }
  if (!take_groups(&largest) || !make_table(done_files, largest) || !make_table(link_targets, largest)) {
    say_shortfall("not enough memory to act on the groups");
    release_groups();
    return 1;
  }
  // A broken lease is seen through F_GETLEASE; its signal is not wanted.
  signal(SIGIO, SIG_IGN);
  if (summary_only && !dry_run) measure_free_space_before();
  // No group is acted on once its account can no longer be written.
  read_ahead_to = 0;
  for (uint32_t g = 0; g < group_count && out_error() == 0; g++) {
    read_ahead_names(starts[g + 1] + NAMES_READ_AHEAD);
    if (starts[g] < starts[g + 1]) act_on_group(starts[g], starts[g + 1]);
  }
  counts.freed = dry_run ? int64_t(would_free) : summary_only ? measure_space_freed() : 0;
  account_finish(counts);
  release_groups();
  return out_flush();
}
