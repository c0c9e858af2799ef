// The report reader of --from against arbitrary input. The first byte
// chooses how the rest comes: bits 0-6 the most one read gives (0: all
// the reader asks for), bit 7 every third read broken by a signal (EINTR).
// The reads are wrapped at link time (-Wl,--wrap=read). Each input must:
// - read the same in those pieces as whole, and so after 4 KiB that
//   change only its places;
// - as -0 (a zero byte in its first 4 KiB, or no byte), give exactly
//   the calls and the failure that a split of its bytes of its own gives;
// - give names of 1 to 503 bytes with no zero byte and one after them,
//   and a group's end only after a name;
// - fail at a place inside it ("the report is cut short" at its very end);
// - as a document, be JSON when it reads whole, and not be when it fails
//   for its syntax (json_check.h);
// - as a document that reads whole, read the same once the report's
//   writer has written its groups and rule afresh;
// - fail with the system's text when the k-th read fails, k one of the
//   reads it made (and read the same otherwise);
// - stop at the call whose sink returns 0.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "from/report_reader.h"
#include "groups/json_report.h"
#include "groups/report_out.h"
#include "json_check.h"

namespace {

int report_fd = -1;         // the descriptor whose reads are wrapped
size_t piece_limit = 0;     // the most one read gives, 0: no limit
size_t pieces_from = 0;     // the offset the limit holds from
size_t bytes_given = 0;     // by the reads so far
bool broken_reads = false;  // every third read fails with EINTR
long reads_made = 0;
long failing_read = -1;  // this read fails with EIO

}  // namespace

extern "C" ssize_t __real_read(int fd, void* buf, size_t n);
extern "C" ssize_t __wrap_read(int fd, void* buf, size_t n) {
  if (fd != report_fd) return __real_read(fd, buf, n);
  long call = reads_made++;
  if (call == failing_read) {
    errno = EIO;
    return -1;
  }
  if (broken_reads && call % 3 == 2) {
    errno = EINTR;
    return -1;
  }
  if (bytes_given < pieces_from && n > pieces_from - bytes_given) n = pieces_from - bytes_given;
  if (bytes_given >= pieces_from && piece_limit > 0 && n > piece_limit) n = piece_limit;
  ssize_t got = __real_read(fd, buf, n);
  if (got > 0) bytes_given += size_t(got);
  return got;
}

namespace {

struct reading {
  int status = -2;
  std::string where;
  int style = -1, keep = -2;
  std::vector<std::string> calls;  // "f" + member, "r" + reference, "e"
  bool operator==(const reading&) const = default;
};

struct collector {
  std::vector<std::string> calls;
  long stop_at = -1;
};

int record(void* context, std::string call) {
  auto* c = static_cast<collector*>(context);
  c->calls.push_back(std::move(call));
  return long(c->calls.size()) - 1 != c->stop_at;
}

int on_name(void* context, char kind, const char* name, size_t len) {
  if (len == 0 || len > 503 || memchr(name, 0, len) != nullptr || name[len] != '\0') abort();
  return record(context, kind + std::string(name, len));
}

int on_member(void* context, const char* name, size_t len) { return on_name(context, 'f', name, len); }
int on_reference(void* context, const char* name, size_t len) { return on_name(context, 'r', name, len); }
int on_group_end(void* context) {
  auto* c = static_cast<collector*>(context);
  if (c->calls.empty() || c->calls.back() == "e") abort();
  return record(context, "e");
}

reading read_input(const std::string& input, long stop_at = -1) {
  if (report_fd < 0) report_fd = memfd_create("report", 0);
  if (report_fd < 0 || ftruncate(report_fd, 0) != 0 ||
      pwrite(report_fd, input.data(), input.size(), 0) != ssize_t(input.size()) || lseek(report_fd, 0, SEEK_SET) != 0)
    abort();
  collector c;
  c.stop_at = stop_at;
  report_sink sink = {&c, on_member, on_reference, on_group_end};
  report_info info = {-1, -2};
  char where[128];
  reads_made = 0;
  bytes_given = 0;
  reading r;
  r.status = read_report(report_fd, sink, &info, where, sizeof where);
  if (r.status == 0) r.where = where;
  r.style = info.style;
  r.keep = info.keep_rule;
  r.calls = c.calls;
  return r;
}

// The -0 report as a split of its bytes at each zero byte.
reading null_separated_reading(const std::string& input) {
  reading r;
  r.style = REPORT_NULL_SEPARATED;
  r.keep = -1;
  r.status = 0;
  bool open = false;
  for (size_t start = 0;;) {
    size_t zero = input.find('\0', start);
    size_t len = (zero == std::string::npos ? input.size() : zero) - start;
    if (len > 503) {
      r.where = "byte " + std::to_string(start) + ": a name of more than 503 bytes";
      return r;
    }
    if (zero == std::string::npos) {
      if (len > 0)
        r.where = "byte " + std::to_string(input.size()) + ": the last name has no end";
      else if (open)
        r.where = "byte " + std::to_string(input.size()) + ": the last group has no end";
      else
        r.status = 1;
      return r;
    }
    if (len > 0)
      r.calls.push_back("f" + input.substr(start, len));
    else if (open)
      r.calls.push_back("e");
    open = len > 0;
    start = zero + 1;
  }
}

// Whether a failure is one of the document's syntax, not of its content.
bool syntax_failure(const std::string& where) {
  static const char* const reasons[] = {
      "expected a key or '}'", "expected a key",          "expected ':'",
      "expected ',' or '}'",   "expected ',' or ']'",     "expected a value",
      "an invalid escape",     "an invalid number",       "a control byte in a string",
      "invalid UTF-8",         "the report is cut short", "bytes after the document's end",
  };
  size_t colon = where.find(": ");
  if (where.rfind("line ", 0) != 0 || colon == std::string::npos) return false;
  for (const char* r : reasons)
    if (where.compare(colon + 2, std::string::npos, r) == 0) return true;
  return false;
}

// That a document's failure is said at a place inside it.
void check_place(const std::string& input, const std::string& where) {
  if (where == "byte 0: not a report sorv wrote with -0 or --json") return;
  unsigned long line = 0, column = 0;
  int used = 0;
  if (sscanf(where.c_str(), "line %lu, column %lu: %n", &line, &column, &used) != 2 || used == 0) abort();
  if (line < 1 || column < 1) abort();
  size_t at = 0;
  for (unsigned long l = 1; l < line; l++) {
    at = input.find('\n', at);
    if (at == std::string::npos) abort();
    at++;
  }
  size_t line_end = input.find('\n', at);
  if (line_end == std::string::npos) line_end = input.size();
  at += column - 1;
  bool cut = where.compare(size_t(used), std::string::npos, "the report is cut short") == 0;
  if (cut ? at != input.size() : at >= input.size() || at > line_end) abort();
}

int out_fd = -1;

void out(const char* s) { out_write(s, strlen(s)); }

// The groups and rule of `r` as a document of the report's own writer,
// the names of each group's two arrays in the order they were given.
std::string written_afresh(const reading& r) {
  if (out_fd < 0) {
    out_fd = memfd_create("document", 0);
    if (out_fd < 0 || dup2(out_fd, STDOUT_FILENO) < 0) abort();
  }
  if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) abort();
  static const char* const rules[] = {"first", "last", "newest", "oldest", "shortest"};
  out("{");
  if (r.keep >= 0) {
    out("\"keep\": ");
    json_write_string(rules[r.keep]);
    out(", ");
  }
  out("\"groups\": [");
  char array = 0;  // the kind of the open array, 0 between groups
  bool files = false, first_group = true;
  for (const std::string& call : r.calls) {
    if (call[0] == 'e') {
      out(files ? "]}" : "], \"files\": []}");
      array = 0;
      continue;
    }
    if (array == 0) {
      out(first_group ? "{" : ", {");
      first_group = false;
      files = false;
    } else if (array == call[0]) {
      out(", ");
    } else {
      out("], ");
    }
    if (array != call[0]) {
      out(call[0] == 'f' ? "\"files\": [" : "\"references\": [");
      files = files || call[0] == 'f';
      array = call[0];
    }
    json_write_string(std::string_view(call).substr(1));
  }
  out("]}\n");
  if (out_flush() != 1) abort();
  std::string out(size_t(lseek(STDOUT_FILENO, 0, SEEK_CUR)), '\0');
  if (pread(STDOUT_FILENO, out.data(), out.size(), 0) != ssize_t(out.size())) abort();
  return out;
}

// The first 4 KiB the reader takes to tell the style is taken whole,
// however the reads come: so the input is read after 4 KiB of what
// changes nothing but the places (zero bytes before -0, line ends before
// a document), and its pieces fall where the parsing is.
constexpr size_t PAD = 4096;

reading padded_reading(const reading& r) {
  reading p = r;
  unsigned long n = 0;
  int used = 0;
  if (r.where.rfind("byte 0: not a report", 0) == 0) return p;
  if (sscanf(r.where.c_str(), "line %lu%n", &n, &used) == 1)
    p.where = "line " + std::to_string(n + PAD) + r.where.substr(size_t(used));
  else if (sscanf(r.where.c_str(), "byte %lu%n", &n, &used) == 1)
    p.where = "byte " + std::to_string(n + PAD) + r.where.substr(size_t(used));
  return p;
}

uint64_t input_hash(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h ^ (h >> 31);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  piece_limit = 0;
  pieces_from = 0;
  broken_reads = false;
  failing_read = -1;
  reading whole = read_input(input);
  if (whole.status != 0 && whole.status != 1) abort();

  bool null_style = input.empty() || input.find('\0') < 4096;
  if (null_style && !(whole == null_separated_reading(input))) abort();
  if (!null_style && whole.status == 0) check_place(input, whole.where);
  // A document read whole is JSON; one that fails for its syntax is not.
  if (!null_style && whole.status == 1 && !valid_json(input)) abort();
  if (!null_style && syntax_failure(whole.where) && valid_json(input)) abort();

  piece_limit = data[0] & 0x7f;
  broken_reads = (data[0] & 0x80) != 0;
  if (!(read_input(input) == whole)) abort();
  std::string padded = std::string(PAD, null_style ? '\0' : '\n') + input;
  pieces_from = PAD;  // the first 4 KiB at once
  reading pieces = read_input(padded);
  long reads = reads_made;
  if (!(pieces == padded_reading(whole))) abort();

  uint64_t h = input_hash(input);
  failing_read = long(h % uint64_t(reads + 1));  // reads: none fails
  reading failed = read_input(padded);
  if (failing_read < reads ? failed.status != 0 || failed.where != strerror(EIO) : !(failed == pieces)) abort();
  failing_read = -1;
  piece_limit = 0;
  pieces_from = 0;
  broken_reads = false;

  if (!whole.calls.empty()) {
    long stop_at = long((h >> 16) % whole.calls.size());
    reading stopped = read_input(input, stop_at);
    if (stopped.status != -1 ||
        stopped.calls != std::vector<std::string>(whole.calls.begin(), whole.calls.begin() + stop_at + 1))
      abort();
  }

  if (!null_style && whole.status == 1) {
    reading again = read_input(written_afresh(whole));
    if (again.status != 1 || again.keep != whole.keep || again.calls != whole.calls) abort();
  }
  return 0;
}
