#include "listfile/make_list.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "base/progress.h"
#include "base/settings.h"
#include "base/shortfall.h"
#include "base/trace.h"
#include "sizes/size_lookup.h"
#include "sizes/batch_lookup.h"
#include "listfile/list_file.h"
#include "listfile/places.h"
#include "listfile/references.h"
#include "walk/walk.h"

namespace {

enum { LINE_ERROR = -1, LINE_END = 0, LINE_READ = 1 };

char input[1 << 16];
size_t input_pos = 0;
size_t input_len = 0;

struct line {
  char text[MAX_PATH_LEN + 3];  // the first bytes of the line, zero-terminated
  int too_long;                 // more than MAX_PATH_LEN bytes before the terminator
};

// The lines read at once and their lookups.
constexpr uint32_t LINES_PER_BATCH = 1024;
line batch_lines[LINES_PER_BATCH];
lookup batch_lookups[LINES_PER_BATCH];

// Reads the next line, ended by `end` ('\n', or a zero byte under -0).
// Only reads more input when no whole line is buffered.
int read_line(int fd, line* out, char end) {
  size_t stored = 0;
  unsigned long long raw_len = 0;
  char last = 0;
  int terminated = 0;
  for (;;) {
    if (input_pos == input_len) {
      ssize_t n = read(fd, input, sizeof input);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return LINE_ERROR;
      if (n == 0) {
        if (raw_len == 0) return LINE_END;
        break;
      }
      input_pos = 0;
      input_len = size_t(n);
    }
    const char* start = input + input_pos;
    const char* nl = static_cast<const char*>(memchr(start, end, input_len - input_pos));
    size_t take = nl ? size_t(nl - start) : input_len - input_pos;
    size_t room = sizeof out->text - 1 - stored;
    memcpy(out->text + stored, start, take < room ? take : room);
    stored += take < room ? take : room;
    if (take > 0) last = start[take - 1];
    raw_len += take;
    input_pos += take;
    if (nl) {
      input_pos++;
      terminated = 1;
      break;
    }
  }
  unsigned long long len = raw_len;
  if (end == '\n' && terminated && len > 0 && last == '\r') len--;
  out->too_long = len > MAX_PATH_LEN;
  out->text[out->too_long ? MAX_PATH_LEN : len] = '\0';
  return LINE_READ;
}

// Whether a whole line is buffered, so that reading it waits for nothing.
bool line_buffered(char end) { return memchr(input + input_pos, end, input_len - input_pos) != nullptr; }

// The files recorded so far under -p, by device and inode: an open
// addressing table kept at most half full. {0, 0} marks a free slot.
file_id* seen = nullptr;
size_t seen_slots = 0;
size_t seen_used = 0;
int said_no_room = 0;

size_t slot_of(const file_id* table, size_t slots, file_id id) {
  size_t i = size_t((id.ino * 0x9e3779b97f4a7c15ull) ^ id.dev) & (slots - 1);
  while ((table[i].dev != 0 || table[i].ino != 0) && (table[i].dev != id.dev || table[i].ino != id.ino))
    i = (i + 1) & (slots - 1);
  return i;
}

int grow_seen() {
  size_t slots = seen_slots ? seen_slots * 2 : 1024;
  file_id* table = static_cast<file_id*>(calloc(slots, sizeof(file_id)));
  if (table == nullptr) return 0;
  for (size_t i = 0; i < seen_slots; i++)
    if (seen[i].dev != 0 || seen[i].ino != 0) table[slot_of(table, slots, seen[i])] = seen[i];
  free(seen);
  seen = table;
  seen_slots = slots;
  return 1;
}

// 1 when the file was not recorded before (and is now remembered), 0 when
// it was. Without memory to remember it, it counts as new, once said.
int first_time_seen(const struct stat& st) {
  file_id id{uint64_t(st.st_dev), uint64_t(st.st_ino)};
  if (2 * (seen_used + 1) > seen_slots && !grow_seen()) {
    // Said once a list, but every name recorded anyway marks the run.
    if (!said_no_room) say_shortfall("not enough memory to tell the listed files apart");
    said_no_room = 1;
    mark_shortfall();
    return 1;
  }
  size_t i = slot_of(seen, seen_slots, id);
  if (seen[i].dev == id.dev && seen[i].ino == id.ino && (id.dev != 0 || id.ino != 0)) return 0;
  seen[i] = id;
  seen_used++;
  return 1;
}

void forget_seen() {
  said_no_room = 0;
  free(seen);
  seen = nullptr;
  seen_slots = seen_used = 0;
}

// The line for a path over MAX_PATH_LEN bytes, shown by its first ones.
// The file may well exist: the run is incomplete without it.
void say_too_long(const char* path) {
  trace("path too long: %.*s...\n", int(MAX_PATH_LEN), path);
  mark_shortfall();
}

// Whether the looked-up line names a listed regular file. A lookup that
// failed for another reason (memory, a directory that cannot be read) is
// said, with the path and the system's reason, and the line is dropped.
bool line_found(const lookup& l) {
  if (l.found < 0) say_shortfall("cannot look up %s: %s", l.path, strerror(l.error));
  return l.found > 0;
}

// The one step that records a found file, from standard input or from
// the walk: -n and -p may leave it out; `st` is its status and `btime` its
// birth time (kept with it for the cache), `place` where
// it was found when places are kept (else null). Returns 0 when the
// record cannot be written (its line said).
int accept_path(const char* path, size_t len, const struct stat& st, int64_t btime, const listed_place* place) {
  uint64_t size = uint64_t(st.st_size);
  if (skip_empty && size == 0) return 1;
  if (one_name && !first_time_seen(st)) return 1;
  list_record record;
  memcpy(record.name, path, len);
  memset(record.name + len, 0, sizeof record.name - len);
  put_listed_status(record.name, len, st, btime);
  set_record_size(record, size);
  if (verbose) trace("<%s> siz %lld\n", record.name, static_cast<long long>(size));
  if (place ? !append_placed_record(record, *place) : !append_record(record)) {
    fputs("cannot write to list file\n", stderr);
    return 0;
  }
  progress.paths_listed.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

int accept_walked(const char* path, size_t len, const struct stat& st) {
  if (len > MAX_PATH_LEN) {
    say_too_long(path);
    return 1;
  }
  if (!list_keeps_places) return accept_path(path, len, st, walk_file_btime(), nullptr);
  listed_place place;
  return !place_of_walked(st, &place) || accept_path(path, len, st, 0, &place);
}

// Records a line found by its lookup: with places, where it was found,
// and nothing when a reference's walk listed it already.
int accept_looked_up(const char* path, const lookup& found) {
  size_t len = strlen(path);
  if (!list_keeps_places) return accept_path(path, len, found.st, found.btime, nullptr);
  listed_place place;
  return !place_of_looked_up(path, found.st, found.dir, found.is_link, 0, &place) ||
         accept_path(path, len, found.st, 0, &place);
}

// Writes out what is buffered at the end of a list.
int finish_list() {
  forget_seen();
  if (!flush_list()) {
    fputs("cannot write to list file\n", stderr);
    return 0;
  }
  return 1;
}

// The lines of one batch: those that are there to read without waiting
// (at least one), so that a slowly fed pipe is looked up line by line and
// a fast one in batches. Sets *status to LINE_END or LINE_ERROR when the
// input ended or failed after the lines returned.
uint32_t read_batch(int fd, char end, int* status) {
  uint32_t n = 0;
  *status = LINE_READ;
  while (n < LINES_PER_BATCH && (n == 0 || line_buffered(end))) {
    *status = read_line(fd, &batch_lines[n], end);
    if (*status != LINE_READ) break;
    n++;
  }
  return n;
}

// Looks up the lines of a batch together and records them in order.
// Returns 0 when a record cannot be written.
int list_batch(uint32_t n) {
  uint32_t asked = 0;
  for (uint32_t i = 0; i < n; i++)
    if (!batch_lines[i].too_long) batch_lookups[asked++].path = batch_lines[i].text;
  look_up_batch(batch_lookups, asked);
  asked = 0;
  for (uint32_t i = 0; i < n; i++) {
    const line& l = batch_lines[i];
    if (l.too_long) {
      say_too_long(l.text);
      continue;
    }
    const lookup& found = batch_lookups[asked++];
    if (line_found(found) && !accept_looked_up(l.text, found)) return 0;
  }
  return 1;
}

}  // namespace

namespace {

int make_list_from(int input_fd);
int references_were_whole = 1;

// Opens the list file and lists the references first, when there are
// any, so that every later name can be told to be one or not. 0 when the
// list file cannot be made or written.
int start_list(int how = LISTING_REFERENCES) {
  if (!open_list()) return 0;
  set_lookup_places(list_keeps_places);
  set_walk_dir_check(list_keeps_places ? check_walked_dir : nullptr);
  references_were_whole = 1;
  if (reference_count == 0) return 1;
  int short_before = run_is_short();
  set_walk_kind(how);
  int walked = walk_paths(reference_paths, reference_count, accept_walked);
  set_walk_kind(WALKING_OPERANDS);
  references_were_whole = !run_is_short() || short_before;
  if (!walked) forget_seen();
  return walked;
}

// Ends the listing's own state once the list is made or given up.
void end_list() {
  set_walk_dir_check(nullptr);
  set_lookup_places(0);
  forget_references();
}

}  // namespace

int references_whole() { return references_were_whole; }

int start_report_list() {
  list_keeps_places = 1;
  return start_list(NOTING_REFERENCES);
}

int list_report_name(const char* name, int64_t written_ns, int reference, int keep_missing) {
  lookup l = {name, 0, 0, {}, {}, 0, 0};
  l.found = get_file_place_before(name, written_ns, &l.st, &l.dir, &l.is_link);
  l.error = errno;
  if (l.found < 0) say_shortfall("cannot look up %s: %s", name, strerror(l.error));
  // Reached through a link made since the report: no longer the file it
  // named (with an action left as changed, without one dropped).
  if (l.found == 2) l.found = 0;
  size_t len = strlen(name);
  list_record record;
  memcpy(record.name, name, len);
  memset(record.name + len, 0, sizeof record.name - len);
  if (l.found <= 0) {
    if (!keep_missing) return 0;
    set_record_size(record, 0);
    // A place that no file has: every check of it fails.
    return append_placed_record(record, listed_place{}) ? 0 : -1;
  }
  // A report's member is listed whatever a reference's walk did: a name
  // that walk met is a reference file.
  listed_place place;
  if (!place_of_looked_up(name, l.st, l.dir, l.is_link, reference, &place))
    place_of_looked_up(name, l.st, l.dir, l.is_link, 1, &place);
  set_record_size(record, uint64_t(l.st.st_size));
  return append_placed_record(record, place) ? 1 : -1;
}

int end_report_list() {
  end_list();
  return finish_list();
}

int make_list(int input_fd) {
  int started = start_list();
  int made = started && make_list_from(input_fd);
  end_list();
  return made;
}

int make_list_of_paths(const char* const* paths, int count) {
  int made = start_list() && walk_paths(paths, count, accept_walked);
  if (!made) forget_seen();
  end_list();
  return made && finish_list();
}

namespace {

int make_list_from(int input_fd) {
  input_pos = input_len = 0;
  const char end = null_separated ? '\0' : '\n';
  int status = LINE_READ;
  while (status == LINE_READ) {
    uint32_t n = read_batch(input_fd, end, &status);
    if (!list_batch(n)) {
      lookups_stop();
      forget_seen();
      return 0;
    }
  }
  lookups_stop();
  if (status == LINE_ERROR) {
    fputs("cannot read file list\n", stderr);
    flush_list();  // keep what was accepted in the file left behind
    forget_seen();
    return 0;
  }
  return finish_list();
}

}  // namespace
