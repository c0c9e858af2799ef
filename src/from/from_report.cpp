#include "from/from_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "base/settings.h"
#include "base/shortfall.h"
#include "content/content.h"
#include "from/report_reader.h"
#include "groups/arranged.h"
#include "groups/matching.h"
#include "listfile/list_file.h"
#include "listfile/make_list.h"
#include "sizes/size_lookup.h"

namespace {

// The report as it is read: the current group's members and recorded
// reference files, and the groups listed so far as runs of records.
struct loading {
  std::vector<std::string> members, references;
  std::vector<uint32_t> records, starts;
  bool names_references = false;
  bool write_failed = false;
  int64_t written_ns = 0;  // when the report was written
};

int take_member(void* context, const char* name, size_t len) {
  static_cast<loading*>(context)->members.emplace_back(name, len);
  return 1;
}

int take_reference(void* context, const char* name, size_t len) {
  auto* l = static_cast<loading*>(context);
  l->references.emplace_back(name, len);
  l->names_references = true;
  return 1;
}

// Whether `name` is one of the group's recorded reference files, by its
// name or by its file.
bool recorded_reference(const loading& l, const std::string& name, const std::vector<file_id>& files) {
  for (const std::string& r : l.references)
    if (r == name) return true;
  struct stat st;
  if (files.empty() || stat(name.c_str(), &st) != 0) return false;
  for (const file_id& f : files)
    if (f.dev == uint64_t(st.st_dev) && f.ino == uint64_t(st.st_ino)) return true;
  return false;
}

// Lists the group just read, each member once as written.
int end_group(void* context) {
  auto* l = static_cast<loading*>(context);
  std::vector<file_id> files;
  for (const std::string& r : l->references) {
    struct stat st;
    if (stat(r.c_str(), &st) == 0) files.push_back({uint64_t(st.st_dev), uint64_t(st.st_ino)});
  }
  l->starts.push_back(uint32_t(l->records.size()));
  for (const std::string& name : l->members) {
    uint32_t index = list_record_count();
    int listed = list_report_name(name.c_str(), l->written_ns, recorded_reference(*l, name, files), action != ACTION_NONE);
    if (listed < 0) {
      l->write_failed = true;
      return 0;
    }
    if (list_record_count() > index) l->records.push_back(index);
  }
  l->members.clear();
  l->references.clear();
  return 1;
}

// Splits the group of records [first, end) into the parts whose files
// still hold the same bytes, each part a group of its own in `out`.
void compare_again(const uint32_t* first, const uint32_t* end, std::vector<uint32_t>* records,
                   std::vector<uint32_t>* starts) {
  std::vector<std::vector<uint32_t>> parts;
  for (const uint32_t* m = first; m < end; m++) {
    list_record a;
    listed_place where;
    // A member no longer found where the report named it is in no group.
    if (read_record(*m, &a) == nullptr || !place_of_record(*m, a, &where) || (where.dev == 0 && where.ino == 0)) continue;
    bool placed = false;
    for (std::vector<uint32_t>& part : parts) {
      list_record b;
      if (read_record(part[0], &b) == nullptr || record_size(a) != record_size(b)) continue;
      if (!compare_files(b.name, a.name, record_size(a))) continue;
      part.push_back(*m);
      placed = true;
      break;
    }
    if (!placed) parts.push_back({*m});
  }
  for (const std::vector<uint32_t>& part : parts) {
    if (part.size() < 2) continue;
    starts->push_back(uint32_t(records->size()));
    records->insert(records->end(), part.begin(), part.end());
  }
}

// The groups as arrays the arrangement takes over; 0 without memory.
int hand_over(const std::vector<uint32_t>& records, const std::vector<uint32_t>& starts, int with_references) {
  auto* r = static_cast<uint32_t*>(malloc((records.size() + 1) * sizeof(uint32_t)));
  auto* s = static_cast<uint32_t*>(malloc((starts.size() + 1) * sizeof(uint32_t)));
  if (r == nullptr || s == nullptr) {
    free(r);
    free(s);
    return 0;
  }
  if (!records.empty()) memcpy(r, records.data(), records.size() * sizeof(uint32_t));
  if (!starts.empty()) memcpy(s, starts.data(), starts.size() * sizeof(uint32_t));
  s[starts.size()] = uint32_t(records.size());
  return arrange_given(r, s, uint32_t(starts.size()), with_references);
}

// Reads the report from `fd` into `l`; 1 when it parsed whole.
int read_whole(int fd, const char* path, loading* l) {
  report_sink sink = {l, take_member, take_reference, end_group};
  report_info info = {REPORT_NULL_SEPARATED, -1};
  char where[256];
  int read = read_report(fd, sink, &info, where, sizeof where);
  if (read == 0) say_shortfall("cannot use report %s: %s", path, where);
  if (l->write_failed) fputs("cannot write to list file\n", stderr);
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

}  // namespace

int load_report(const char* path) {
  int fd = strcmp(path, "-") == 0 ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    say_shortfall("cannot use report %s: %s", path, strerror(errno));
    return 0;
  }
  loading l;
  l.written_ns = written_at(fd);
  int read = start_report_list() && read_whole(fd, path, &l);
  if (fd != STDIN_FILENO) close(fd);
  if (!end_report_list() || !read) return 0;
  if (!list_nodes()) return say_shortfall("not enough memory to act on the groups"), 0;
  int with_references = reference_count > 0 || l.names_references;
  if (action != ACTION_NONE) return hand_over(l.records, l.starts, with_references);
  std::vector<uint32_t> records, starts;
  l.starts.push_back(uint32_t(l.records.size()));
  for (size_t g = 0; g + 1 < l.starts.size(); g++)
    compare_again(l.records.data() + l.starts[g], l.records.data() + l.starts[g + 1], &records, &starts);
  return hand_over(records, starts, with_references);
}
