#include "from/from_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/file_id.h"
#include "base/settings.h"
#include "base/shortfall.h"
#include "content/content.h"
#include "from/report_reader.h"
#include "groups/arranged.h"
#include "groups/matching.h"
#include "listfile/list_file.h"
#include "listfile/make_list.h"

namespace {

// Growing arrays of memory of this module's own: a report of any size is
// read under any memory limit, and what cannot grow is said, not thrown.
struct names_buffer {
  char* bytes = nullptr;  // names, each ended by a zero byte
  size_t used = 0, room = 0;
  uint32_t count = 0;
};

struct records_array {
  uint32_t* at = nullptr;
  uint32_t count = 0, room = 0;
};

int grow(void** block, size_t* room, size_t want, size_t unit) {
  if (want <= *room) return 1;
  size_t next = *room ? *room : 64;
  while (next < want) next *= 2;
  void* grown = realloc(*block, next * unit);
  if (grown == nullptr) return 0;
  *block = grown;
  *room = next;
  return 1;
}

int add_name(names_buffer* b, const char* name, size_t len) {
  void* block = b->bytes;
  if (!grow(&block, &b->room, b->used + len + 1, 1)) return 0;
  b->bytes = static_cast<char*>(block);
  memcpy(b->bytes + b->used, name, len);
  b->bytes[b->used + len] = '\0';
  b->used += len + 1;
  b->count++;
  return 1;
}

int add_record(records_array* a, uint32_t value) {
  void* block = a->at;
  size_t room = a->room;
  if (!grow(&block, &room, size_t(a->count) + 1, sizeof(uint32_t))) return 0;
  a->at = static_cast<uint32_t*>(block);
  a->room = uint32_t(room);
  a->at[a->count++] = value;
  return 1;
}

// The report as it is read: the current group's members and recorded
// reference files, and the groups listed so far as runs of records.
struct loading {
  names_buffer members, references;
  records_array records, starts;
  bool names_references = false;
  bool write_failed = false;
  bool out_of_memory = false;
  int64_t written_ns = 0;  // when the report was written
};

int no_memory(loading* l) {
  l->out_of_memory = true;
  return 0;
}

int take_member(void* context, const char* name, size_t len) {
  auto* l = static_cast<loading*>(context);
  return add_name(&l->members, name, len) || no_memory(l);
}

int take_reference(void* context, const char* name, size_t len) {
  auto* l = static_cast<loading*>(context);
  l->names_references = true;
  return add_name(&l->references, name, len) || no_memory(l);
}

// Whether `name` is one of the group's recorded reference files, by its
// name or by its file (the recorded names' files looked up once a group).
bool recorded_reference(const loading& l, const char* name, const file_id* files, uint32_t file_count) {
  for (size_t at = 0; at < l.references.used; at += strlen(l.references.bytes + at) + 1)
    if (strcmp(l.references.bytes + at, name) == 0) return true;
  struct stat st;
  if (file_count == 0 || stat(name, &st) != 0) return false;
  for (uint32_t i = 0; i < file_count; i++)
    if (files[i].dev == uint64_t(st.st_dev) && files[i].ino == uint64_t(st.st_ino)) return true;
  return false;
}

// Lists the group just read, each member once as written.
int end_group(void* context) {
  auto* l = static_cast<loading*>(context);
  auto* files = static_cast<file_id*>(malloc((l->references.count + 1) * sizeof(file_id)));
  if (files == nullptr || !add_record(&l->starts, l->records.count)) return free(files), no_memory(l);
  uint32_t file_count = 0;
  for (size_t at = 0; at < l->references.used; at += strlen(l->references.bytes + at) + 1) {
    struct stat st;
    if (stat(l->references.bytes + at, &st) == 0) files[file_count++] = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
  }
  int ok = 1;
  for (size_t at = 0; ok && at < l->members.used; at += strlen(l->members.bytes + at) + 1) {
    const char* name = l->members.bytes + at;
    uint32_t index = list_record_count();
    int listed = list_report_name(name, l->written_ns, recorded_reference(*l, name, files, file_count),
                                  action != ACTION_NONE);
    if (listed < 0) l->write_failed = true, ok = 0;
    else if (list_record_count() > index && !add_record(&l->records, index)) ok = no_memory(l);
  }
  free(files);
  l->members.used = l->members.count = 0;
  l->references.used = l->references.count = 0;
  return ok;
}

// Splits the group of records [first, end) into the parts whose files
// still hold the same bytes, each part of two or more a group of its own
// in `records` and `starts`, in the order of their first members. 0
// without memory.
int compare_again(const uint32_t* first, const uint32_t* end, records_array* records, records_array* starts) {
  uint32_t n = uint32_t(end - first);
  auto* part = static_cast<uint32_t*>(malloc((n + 1) * sizeof(uint32_t)));  // each member's part, or n
  auto* leads = static_cast<uint32_t*>(malloc((n + 1) * sizeof(uint32_t)));  // each part's first member
  auto* sizes = static_cast<uint32_t*>(calloc(n + 1, sizeof(uint32_t)));
  if (part == nullptr || leads == nullptr || sizes == nullptr) return free(part), free(leads), free(sizes), 0;
  uint32_t parts = 0;
  for (uint32_t m = 0; m < n; m++) {
    part[m] = n;
    list_record a;
    listed_place where;
    // A member no longer found where the report named it is in no group.
    if (read_record(first[m], &a) == nullptr || !place_of_record(first[m], a, &where) ||
        (where.dev == 0 && where.ino == 0))
      continue;
    for (uint32_t p = 0; p < parts && part[m] == n; p++) {
      list_record b;
      if (read_record(first[leads[p]], &b) == nullptr || record_size(a) != record_size(b)) continue;
      if (compare_files(b.name, a.name, record_size(a))) part[m] = p;
    }
    if (part[m] == n) leads[parts] = m, part[m] = parts++;
    sizes[part[m]]++;
  }
  int ok = 1;
  for (uint32_t p = 0; ok && p < parts; p++) {
    if (sizes[p] < 2) continue;
    ok = add_record(starts, records->count);
    for (uint32_t m = 0; ok && m < n; m++)
      if (part[m] == p) ok = add_record(records, first[m]);
  }
  free(part);
  free(leads);
  free(sizes);
  return ok;
}

// Reads the report from `fd` into `l`; 1 when it parsed whole.
int read_whole(int fd, const char* path, loading* l) {
  report_sink sink = {l, take_member, take_reference, end_group};
  report_info info = {REPORT_NULL_SEPARATED, -1};
  char where[256];
  int read = read_report(fd, sink, &info, where, sizeof where);
  if (read == 0) say_shortfall("cannot use report %s: %s", path, where);
  if (l->write_failed) fputs("cannot write to list file\n", stderr);
  if (l->out_of_memory) say_shortfall("cannot use report %s: %s", path, strerror(ENOMEM));
  if (read != 1) return 0;
  // A refresh of the report records the rule again.
  if (info.keep_rule >= 0 && !keep_given) keep_rule = info.keep_rule, keep_given = 1;
  return 1;
}

// When the report open as `fd` was written: its mtime, or for a pipe the
// moment the run reads it.
int64_t written_at(int fd) {
  struct stat st;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) now = st.st_mtim;
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The groups, in `records` and `starts` (each ended by its end), handed
// to the arrangement; 0 (said) without memory.
int hand_over(records_array* records, records_array* starts, int with_references) {
  int whole = add_record(starts, records->count) && add_record(records, 0);
  if (!whole) free(records->at), free(starts->at);
  // The arrangement takes the arrays over, and frees them when it fails.
  int arranged = whole && arrange_given(records->at, starts->at, starts->count - 1, with_references);
  *records = {};
  *starts = {};
  if (!arranged) say_shortfall("not enough memory to act on the groups");
  return arranged;
}

void free_loading(loading* l) {
  free(l->members.bytes);
  free(l->references.bytes);
  free(l->records.at);
  free(l->starts.at);
  *l = {};
}

}  // namespace

int load_report(const char* path) {
  int fd = strcmp(path, "-") == 0 ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    say_shortfall("cannot use report %s: %s", path, strerror(errno));
    return 0;
  }
  loading l;
  l.written_ns = written_at(fd);
  int started = start_report_list();
  int read = started && read_whole(fd, path, &l);
  if (fd != STDIN_FILENO) close(fd);
  int ended = end_report_list();
  if (!started || !ended || l.write_failed) return free_loading(&l), LOAD_LIST_FAILED;
  if (!read) return free_loading(&l), 0;
  if (!list_nodes()) return free_loading(&l), say_shortfall("not enough memory to act on the groups"), 0;
  int with_references = reference_count > 0 || l.names_references;
  if (action != ACTION_NONE) {
    int handed = hand_over(&l.records, &l.starts, with_references);
    free_loading(&l);
    return handed;
  }
  records_array records, starts;
  int ok = add_record(&l.starts, l.records.count);
  for (uint32_t g = 0; ok && g + 1 < l.starts.count; g++)
    ok = compare_again(l.records.at + l.starts.at[g], l.records.at + l.starts.at[g + 1], &records, &starts);
  free_loading(&l);
  if (!ok) {
    free(records.at);
    free(starts.at);
    say_shortfall("not enough memory to act on the groups");
    return 0;
  }
  return hand_over(&records, &starts, with_references);
}
