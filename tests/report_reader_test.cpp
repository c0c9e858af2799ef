// The report reader of --from: good reports of both styles give exactly
// their members, references and group ends; damaged ones fail with the
// exact place and reason; the pieces the input comes in change nothing;
// and what the built binary writes with --json and with -0 reads back
// byte for byte.

#include "from/report_reader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/settings.h"
#include "groups/json_report.h"
#include "groups/report.h"
#include "support/fixture.h"

using namespace std::string_literals;

namespace {

// What one reading gave: its result, and the sink's calls in order as
// "f:NAME" (a member), "r:NAME" (a reference) and "end".
struct reading {
  // These defaults are values that no expected reading here uses for status, so a field that
  // read_fd fails to fill makes a comparison fail instead of matching by chance. The place text
  // stays empty unless the status is 0.
  int status = -2;
  std::string where;
  int style = -1, keep = -2;
  std::vector<std::string> calls;
  bool operator==(const reading&) const = default;
};

// googletest finds this overload by its argument's type and uses it when an EXPECT_EQ of two
// readings fails. Each call goes through PrintToString so that control bytes, zero bytes and
// invalid UTF-8 in names show as escapes.
void PrintTo(const reading& r, std::ostream* os) {
  *os << "status " << r.status << " style " << r.style << " keep " << r.keep << " where \"" << r.where << "\" calls";
  for (const std::string& call : r.calls) *os << " " << ::testing::PrintToString(call);
}

// The sink's context points at one of these, which lives on read_fd's stack for the length of one
// reading.
struct collector {
  std::vector<std::string> calls;
  // The default of -1 equals no index, so the reading runs to its end.
  long stop_at = -1;  // the call that returns 0, counted from 0
};

// The three sink callbacks all end here, so members, references and group ends share one sequence
// and one count. That is what lets a test check their order against each other.
int record(void* context, std::string call) {
  auto* c = static_cast<collector*>(context);
  c->calls.push_back(std::move(call));
  // The size after the push, less one, is the index of this call. With stop_at 2, the calls "f:a"
  // and "f:b" return 1 and the third, "end", returns 0, which tells the reader to stop. The call
  // that stops is itself recorded.
  return long(c->calls.size()) - 1 != c->stop_at;
}

// The sink gets a length and also a terminating zero, and both are tested: the string is built
// from the length, and the byte just past it must be zero. The prefix keeps a member named "end"
// ("f:end") apart from a group's end.
int on_name(void* context, const char* kind, const char* name, size_t len) {
  EXPECT_EQ(name[len], '\0') << "a name is followed by a zero byte";
  return record(context, kind + std::string(name, len));
}

int on_member(void* context, const char* name, size_t len) { return on_name(context, "f:", name, len); }
int on_reference(void* context, const char* name, size_t len) { return on_name(context, "r:", name, len); }
// Ends count towards stop_at as names do, so a reading can also be stopped between two groups.
int on_group_end(void* context) { return record(context, "end"); }

// The readings in these tests all come through here, whatever kind of descriptor they use. The
// descriptor stays the caller's to close, and reading starts at its present offset.
reading read_fd(int fd, long stop_at = -1) {
  collector c;
  c.stop_at = stop_at;
  report_sink sink = {&c, on_member, on_reference, on_group_end};
  // The same two values a fresh reading holds. A good report with no "keep" is expected to give a
  // keep of -1, not -2, so the reader has to store that itself.
  report_info info = {-1, -2};
  // The preset text turns up in the result if the reader fails with status 0 but writes no reason,
  // and then no expected reason matches it.
  char where[128] = "untouched";
  reading r;
  r.status = read_report(fd, sink, &info, where, sizeof where);
  // For a good or a stopped reading the buffer's content is not part of the result. Dropping it
  // lets such readings compare equal to what good() builds, whose place is empty.
  r.where = r.status == 0 ? where : "";
  r.style = info.style;
  r.keep = info.keep_rule;
  r.calls = c.calls;
  return r;
}

// `data` through a pipe fed as fast as it is read.
reading read_text(const std::string& data, long stop_at = -1) {
  // The read end is closed after the reading even if the reader gave up early, so data may still
  // be unread at that point.
  int fd = input_fd(data);
  reading r = read_fd(fd, stop_at);
  close(fd);
  return r;
}

// `data` from a file, which reads give in whole pieces of the buffer.
reading read_memory_file(const std::string& data) {
  // An anonymous file in memory needs no path and no removal. Failures are checked with EXPECT and
  // not ASSERT here, because ASSERT may only be used in functions that return void.
  int fd = memfd_create("report", 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
  // Writing left the shared offset at the end of the file. Without going back to 0 the reader
  // would see an empty input, which counts as a good -0 report of no group.
  lseek(fd, 0, SEEK_SET);
  reading r = read_fd(fd);
  close(fd);
  return r;
}

// `data` through a pipe written a byte at a time, each once the reader
// has taken the one before: every read the reader makes gives one byte.
reading read_bytewise(const std::string& data) {
  // The reader runs on the calling thread and the writer on a second one; the pipe and `done` are
  // what they share.
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  // Set once the reader has returned. A damaged report may be refused with a byte still in the
  // pipe, and the writer would otherwise wait forever for someone to take it.
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (size_t i = 0; i < data.size() && !done; i++) {
      if (write(p[1], &data[i], 1) != 1) break;
      // FIONREAD gives the number of bytes waiting in the pipe. The next byte is written once that
      // is 0, so the pipe holds at most one byte and the write does not block.
      int queued = 1;
      while (!done && ioctl(p[0], FIONREAD, &queued) == 0 && queued > 0) sched_yield();
    }
    // Closing the write end is what the reader sees as the end of the input; without it a good
    // report would leave the reader waiting.
    close(p[1]);
  });
  reading r = read_fd(p[0]);
  // The order matters from here: `done` frees a waiting writer, join waits until it has stopped
  // using the pipe, and only then is the read end closed. A write to a pipe with no reader would
  // raise SIGPIPE and by default end the test program.
  done = true;
  writer.join();
  close(p[0]);
  return r;
}

// The expected result of a report read to its end: status 1 and an empty place. A keep of -1 means
// that the report names no keep rule.
reading good(int style, std::vector<std::string> calls, int keep = -1) {
  reading r;
  r.status = 1;
  r.style = style;
  r.keep = keep;
  r.calls = std::move(calls);
  return r;
}

// `what` labels a failure through SCOPED_TRACE; `want` is compared as a whole, so style and keep
// rule count as much as the calls.
struct good_case {
  const char* what;
  std::string report;
  reading want;
};

const int J = REPORT_JSON, Z = REPORT_NULL_SEPARATED;

std::vector<good_case> good_json_cases() {
  return {
      {"no group", "{\"groups\": []}\n", good(J, {})},
      {"the writer's layout",
       "{\"groups\": [\n  {\"size\": 14, \"files\": [\"a\", \"b\"]},\n  {\"size\": 9, \"files\": [\"c\", \"d\", "
       "\"e\"]}\n]}\n",
       good(J, {"f:a", "f:b", "end", "f:c", "f:d", "f:e", "end"})},
      {"escapes of every kind",
       R"({"groups": [{"files": ["new\nline", "tab\there", "q\"uote", "back\\slash", "sl\/ash", "\b\f\r",)"
       R"( "\u0001\u001F\u007f", "caf\u00e9", "\u20AC", "\ud83d\ude00", "\uD83D\uDE00", "\ud800\udc00", "\ud800\udc80",)"
       R"( "\udbff\udfff", "\udc80\udcff\uDCC3", "\u0041"]}]})",
       good(J, {"f:new\nline", "f:tab\there", "f:q\"uote", "f:back\\slash", "f:sl/ash", "f:\b\f\r", "f:\x01\x1f\x7f",
                "f:caf\xc3\xa9", "f:\xe2\x82\xac", "f:\xf0\x9f\x98\x80", "f:\xf0\x9f\x98\x80", "f:\xf0\x90\x80\x80",
                "f:\xf0\x90\x82\x80", "f:\xf4\x8f\xbf\xbf", "f:\x80\xff\xc3", "f:A", "end"})},
      {"raw UTF-8 and DEL stand as they are",
       "{\"groups\": [{\"files\": [\"raw \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\", "
       "\"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf"
       "\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf\", \"del\x7f\"]}]}",
       good(J, {"f:raw \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                "f:\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
                "f:del\x7f", "end"})},
      {"no space at all", R"({"groups":[{"files":["a","b"]},{"files":["c"]}]})",
       good(J, {"f:a", "f:b", "end", "f:c", "end"})},
      {"every kind of space everywhere", " \t\r\n{ \"groups\" :\r\n[ {\t\"files\"\n:\n[ \"a\" ,\"b\"\t] } ] }\r\n\t ",
       good(J, {"f:a", "f:b", "end"})},
      {"a document after much space", std::string(5000, ' ') + "{\"groups\": [{\"files\": [\"a\"]}]}",
       good(J, {"f:a", "end"})},
      {"keys in other orders; \"groups\" inside another key is not the report's",
       R"({"keep": "newest", "other": {"groups": [{"files": ["no"]}]}, "groups": [{"files": ["a", "b"], "size": 3},)"
       R"( {"actions": [], "files": ["c"], "references": ["r1", "r2"]}]})",
       good(J, {"f:a", "f:b", "end", "f:c", "r:r1", "r:r2", "end"}, KEEP_NEWEST)},
      {"references first; a group of references alone ends; one of neither is passed over",
       R"({"groups": [{"references": ["/ref/x"], "files": ["y"]}, {"references": ["only"], "files": []},)"
       R"( {"files": [], "size": 0}, {"files": [], "references": []}], "keep": "shortest"})",
       good(J, {"r:/ref/x", "f:y", "end", "r:only", "end"}, KEEP_SHORTEST)},
      {"groups edited to no member", R"({"groups":[{"files":[]},{"files":[]}]})", good(J, {})},
      {"a group of one member", R"({"groups":[{"files":["alone"]}]})", good(J, {"f:alone", "end"})},
      {"an account of an action",
       "{\"groups\": [\n  {\"size\": 5, \"files\": [\"k\", \"l\\\"1\", \"s\"], \"actions\": [{\"file\": \"k\", "
       "\"done\": "
       "\"kept\"}, {\"file\": \"l\\\"1\", \"done\": \"would link\"}, {\"file\": \"s\", \"done\": \"left\", \"reason\": "
       "\"symbolic link\"}]}\n]}\n",
       good(J, {"f:k", "f:l\"1", "f:s", "end"})},
      {"unknown values of every kind, keys given twice among them",
       R"({"x": {"a": [1, -0, 0.5, -2.5e+3, 1E-2, 10e5, 7e-0, true, false, null, {}, [], {"b": [[]]}, "s\u00e9\n\udc80"]},)"
       R"( "groups": [{"size": 18446744073709551615, "size": 1, "files": ["a"], "y": [{"z": null}]}], "n": -1, "n": 2})",
       good(J, {"f:a", "end"})},
      {"arrays nested 512 deep", "{\"x\": " + std::string(512, '[') + std::string(512, ']') + ", \"groups\": []}",
       good(J, {})},
      {"objects nested 512 deep",
       "{\"groups\": [{\"files\": [\"a\"], \"x\": " +
           [] {
             // 511 opened objects around one "{}" make 512 levels, the deepest that is accepted.
             // The value sits inside a group, inside the groups array, inside the document, so the
             // depth is counted from the unknown value itself and not from the document's start.
             std::string s;
             for (int i = 0; i < 511; i++) s += "{\"k\": ";
             return s + "{}" + std::string(511, '}');
           }() +
           "}]}",
       good(J, {"f:a", "end"})},
      {"names of 503 bytes, raw and escaped",
       "{\"groups\": [{\"files\": [\"" + std::string(503, 'n') + "\", \"" +
           [] {
             // The limit of 503 applies to the decoded name. These 503 escapes take 1006 bytes in
             // the report but give 503 newlines.
             std::string s;
             for (int i = 0; i < 503; i++) s += "\\n";
             return s;
           }() +
           "\", \"" +
           [] {
             // 167 characters of three bytes are 501 bytes, and "ab" brings the name to 503: the
             // limit counts bytes, not characters.
             std::string s;
             for (int i = 0; i < 167; i++) s += "\xe2\x82\xac";
             return s + "ab";
           }() +
           "\"]}]}",
       good(J, {"f:" + std::string(503, 'n'), "f:" + std::string(503, '\n'),
                "f:" +
                    [] {
                      // The same 503 bytes again, now as the expected name.
                      std::string s;
                      for (int i = 0; i < 167; i++) s += "\xe2\x82\xac";
                      return s + "ab";
                    }(),
                "end"})},
  };
}

// The s suffix on the literals is needed: a string made from a plain literal would end at its
// first zero byte. In the case with extra zeros, the two leading ones are passed over, "a" takes
// one to end its name and one to end its group, and the next two are passed over before "b". A
// report that opens with '{' is still read as -0, because it has a zero byte near its start.
std::vector<good_case> good_null_cases() {
  return {
      {"no byte at all: the -0 report of no group", "", good(Z, {})},
      {"groups", "a\0b\0\0c\0d\0e\0\0"s, good(Z, {"f:a", "f:b", "end", "f:c", "f:d", "f:e", "end"})},
      {"names of every kind of byte", "new\nline\0tab\t\0\x01\x1f\x7f\xff\xfe\0{\"x\": 1}\0\\\0 \0\0"s,
       good(Z, {"f:new\nline", "f:tab\t", "f:\x01\x1f\x7f\xff\xfe", "f:{\"x\": 1}", "f:\\", "f: ", "end"})},
      {"zero bytes where a group would begin are passed over", "\0\0a\0\0\0\0b\0c\0\0\0"s,
       good(Z, {"f:a", "end", "f:b", "f:c", "end"})},
      {"a report that opens like a document", "{a\0{b\0\0"s, good(Z, {"f:{a", "f:{b", "end"})},
      {"a name of 503 bytes", std::string(503, 'n') + "\0\0"s, good(Z, {"f:" + std::string(503, 'n'), "end"})},
  };
}

// Both styles go through the same check, and since the reader is not told the style, each case
// also tests that it is recognised from the bytes.
TEST(ReportReader, GoodReports) {
  std::vector<good_case> cases = good_json_cases();
  for (const good_case& c : good_null_cases()) cases.push_back(c);
  for (const good_case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_text(c.report), c.want);
  }
}

// Each rule --keep takes, by its name, and nothing else.
TEST(ReportReader, KeepRules) {
  const std::vector<std::pair<std::string, int>> rules = {{"first", KEEP_FIRST},
                                                          {"last", KEEP_LAST},
                                                          {"newest", KEEP_NEWEST},
                                                          {"oldest", KEEP_OLDEST},
                                                          {"shortest", KEEP_SHORTEST}};
  for (const auto& [name, rule] : rules) {
    SCOPED_TRACE(name);
    // The groups are empty, so the keep rule is the one thing that differs between these readings.
    EXPECT_EQ(read_text("{\"keep\": \"" + name + "\", \"groups\": []}"), good(J, {}, rule));
  }
}

// `where` is the full text expected from the reader, place and reason together, so a change of
// wording in the reader has to be made here too.
struct bad_case {
  const char* what;
  std::string report;
  std::string where;
};

// The start of a document whose first name's quote is at column 22.
const std::string F = R"({"groups":[{"files":[)";

// Columns count bytes from 1. A fault inside a string is placed at the offending byte or
// backslash: in "a\q" the quote is at 22, the letter at 23 and the backslash at 24. A fault of the
// whole name (empty, too long, holding a zero byte) is placed at its opening quote. An unpaired
// high surrogate is blamed at its own backslash, but a malformed escape after it at the second
// one, 23 + 6 = 29.
std::vector<bad_case> bad_string_cases() {
  return {
      {"an escape of no kind", F + R"("a\q"]}]})", "line 1, column 24: an invalid escape"},
      {"\\u with three hex digits", F + R"("a\u12"]}]})", "line 1, column 24: an invalid escape"},
      {"\\U", F + R"("\U0041"]}]})", "line 1, column 23: an invalid escape"},
      {"a high surrogate at the end", F + R"("\ud800"]}]})",
       "line 1, column 23: a high surrogate with no low one after it"},
      {"a high surrogate before another escape", F + R"("\ud800\n"]}]})",
       "line 1, column 23: a high surrogate with no low one after it"},
      {"a high surrogate before a letter", F + R"("\ud800\u0041"]}]})",
       "line 1, column 23: a high surrogate with no low one after it"},
      {"two high surrogates", F + R"("\udbff\ud800"]}]})",
       "line 1, column 23: a high surrogate with no low one after it"},
      {"a bad escape after a high surrogate", F + R"("\ud800\uzz"]}]})", "line 1, column 29: an invalid escape"},
      {"a lone low surrogate below \\udc80", F + R"("\udc7f"]}]})",
       "line 1, column 23: a low surrogate that stands for no byte"},
      {"a lone low surrogate above \\udcff", F + R"("\udd00"]}]})",
       "line 1, column 23: a low surrogate that stands for no byte"},
      {"a raw tab", F + "\"a\tb\"]}]}", "line 1, column 24: a control byte in a string"},
      {"a raw newline", F + "\"a\nb\"]}]}", "line 1, column 24: a control byte in a string"},
      {"a raw control byte on a later line", "{\n \"groups\": [\n  {\"files\": [\"ok\", \"x\x1f\"]}]}",
       "line 3, column 22: a control byte in a string"},
      {"a byte that never leads", F + "\"\xff\"]}]}", "line 1, column 23: invalid UTF-8"},
      {"a lead above 0xf4", F + "\"\xf5\x80\x80\x80\"]}]}", "line 1, column 23: invalid UTF-8"},
      {"a stray continuation byte", F + "\"a\x80\"]}]}", "line 1, column 24: invalid UTF-8"},
      {"a lead before ASCII", F + "\"\xc3(\"]}]}", "line 1, column 23: invalid UTF-8"},
      {"an overlong form", F + "\"\xc0\x80\"]}]}", "line 1, column 23: invalid UTF-8"},
      {"a surrogate in UTF-8", F + "\"\xed\xa0\x80\"]}]}", "line 1, column 23: invalid UTF-8"},
      {"above U+10FFFF", F + "\"\xf4\x90\x80\x80\"]}]}", "line 1, column 23: invalid UTF-8"},
      {"a sequence cut by the quote", F + "\"\xe2\x82\"]}]}", "line 1, column 23: invalid UTF-8"},
      {"an invalid byte in a key", "{\"gr\xff\": 1}", "line 1, column 5: invalid UTF-8"},
      {"an empty name", F + R"("a", ""]}]})", "line 1, column 27: an empty name"},
      {"a name with a zero byte", F + R"("a\u0000b"]}]})", "line 1, column 22: a name with a zero byte"},
      {"a reference with a zero byte", R"({"groups":[{"files":[],"references":["\u0000"]}]})",
       "line 1, column 38: a name with a zero byte"},
      {"a name of 504 bytes", F + "\"" + std::string(504, 'x') + "\"]}]}",
       "line 1, column 22: a name of more than 503 bytes"},
      {"504 bytes from escapes",
       F + "\"a\", \"" +
           [] {
             // Each of these escapes decodes to one byte, so 504 of them pass the limit by one
             // although each is six bytes long in the report.
             std::string s;
             for (int i = 0; i < 504; i++) s += "\\udcff";
             return s;
           }() +
           "\"]}]}",
       "line 1, column 27: a name of more than 503 bytes"},
      {"504 bytes from three-byte characters",
       F + "\"" +
           [] {
             // 501 bytes from the characters and three from "abc" give 504, one more than the name
             // of this shape in the good cases.
             std::string s;
             for (int i = 0; i < 167; i++) s += "\xe2\x82\xac";
             return s + "abc";
           }() +
           "\"]}]}",
       "line 1, column 22: a name of more than 503 bytes"},
  };
}

// Something missing is reported at the start of what lacks it (the group's or document's brace),
// something given twice at the second key, and a bad number at its first byte. A leading zero
// differs: in "01" the 0 is a whole number at column 6, so the 1 at column 7 is where a comma
// should be. In the nesting case the brackets start at column 6, which puts the 513th at 6 + 512 =
// 518.
std::vector<bad_case> bad_structure_cases() {
  return {
      {"a name that is not a string", F + "1]}]}", "line 1, column 22: expected a string"},
      {"a name that is null", F + "\"a\", null]}]}", "line 1, column 27: expected a string"},
      {"\"groups\" not an array", R"({"groups": {}})", "line 1, column 12: expected an array"},
      {"a group not an object", R"({"groups":[["a"]]})", "line 1, column 12: expected an object"},
      {"\"files\" not an array", R"({"groups":[{"files":"a"}]})", "line 1, column 21: expected an array"},
      {"\"references\" not an array", R"({"groups":[{"files":[],"references":{}}]})",
       "line 1, column 37: expected an array"},
      {"a group with no \"files\"", R"({"groups":[{"size":1}]})", "line 1, column 12: a group with no \"files\""},
      {"\"keep\" not a string", R"({"keep":1,"groups":[]})", "line 1, column 9: expected a string"},
      {"an unknown keep rule", R"({"keep":"biggest","groups":[]})", "line 1, column 9: an unknown keep rule"},
      {"a keep rule in capitals", R"({"groups":[],"keep":"First"})", "line 1, column 21: an unknown keep rule"},
      {"a keep rule longer than any", R"({"keep":"shortestshortestshortest","groups":[]})",
       "line 1, column 9: an unknown keep rule"},
      {"\"groups\" twice", R"({"groups":[],"groups":[]})", "line 1, column 14: \"groups\" twice"},
      {"\"keep\" twice", R"({"keep":"last","groups":[],"keep":"last"})", "line 1, column 28: \"keep\" twice"},
      {"\"files\" twice", R"({"groups":[{"files":["a"],"files":["b"]}]})",
       "line 1, column 27: \"files\" twice in a group"},
      {"\"references\" twice", R"({"groups":[{"references":[],"references":[],"files":[]}]})",
       "line 1, column 29: \"references\" twice in a group"},
      {"no \"groups\"", R"({"size": 1})", "line 1, column 1: no \"groups\" in the report"},
      {"the summary of -m", "{\"summary\": {\"groups\": 1, \"duplicate_files\": 1, \"bytes\": 3}}\n",
       "line 1, column 1: no \"groups\" in the report"},
      {"no \"groups\" after space", "\n  {}", "line 2, column 3: no \"groups\" in the report"},
      {"a space and a letter after the document", R"({"groups":[{"files":["a"]}]} x)",
       "line 1, column 30: bytes after the document's end"},
      {"a control byte after the document", "{\"groups\":[]}\n\x01",
       "line 2, column 1: bytes after the document's end"},
      {"a second document", "{\"groups\":[]}\n{\"groups\":[]}\n", "line 2, column 1: bytes after the document's end"},
      {"a group's end for the array's", R"({"groups":[{"files":["a"]}})", "line 1, column 27: expected ',' or ']'"},
      {"two names without a comma", F + R"("a" "b"]}]})", "line 1, column 26: expected ',' or ']'"},
      {"a comma before a group's end", R"({"groups":[{"files":["a"],}]})", "line 1, column 27: expected a key"},
      {"a comma before the groups' end", R"({"groups":[{"files":["a"]},]})", "line 1, column 28: expected an object"},
      {"a comma before the document's end", R"({"groups":[],})", "line 1, column 14: expected a key"},
      {"no colon", R"({"groups" []})", "line 1, column 11: expected ':'"},
      {"a bare key", R"({groups:[]})", "line 1, column 2: expected a key or '}'"},
      {"a key that is a number", R"({"groups":[], 1: 2})", "line 1, column 15: expected a key"},
      {"an unknown value cut by a comma", R"({"x":[1,],"groups":[]})", "line 1, column 9: expected a value"},
      {"a leading zero", R"({"x":01,"groups":[]})", "line 1, column 7: expected ',' or '}'"},
      {"a minus alone", R"({"x":-,"groups":[]})", "line 1, column 6: an invalid number"},
      {"a point with no digit after it", R"({"x":1.,"groups":[]})", "line 1, column 6: an invalid number"},
      {"an exponent with no digit", R"({"x":1e+,"groups":[]})", "line 1, column 6: an invalid number"},
      {"a plus sign", R"({"x":+1,"groups":[]})", "line 1, column 6: expected a value"},
      {"a word cut short of true", R"({"x":tru,"groups":[]})", "line 1, column 6: expected a value"},
      {"a word in capitals", R"({"x":Null,"groups":[]})", "line 1, column 6: expected a value"},
      {"single quotes", R"({"x":'a',"groups":[]})", "line 1, column 6: expected a value"},
      {"an array closed as an object", R"({"x":[},"groups":[]})", "line 1, column 7: expected a value"},
      {"an object closed as an array", R"({"x":{"a":1],"groups":[]})", "line 1, column 12: expected ',' or '}'"},
      {"arrays nested 513 deep", "{\"x\":" + std::string(513, '[') + std::string(513, ']') + ",\"groups\":[]}",
       "line 1, column 518: values nested more than 512 deep"},
  };
}

// The style is chosen from the first 4096 bytes. With 4095 letters the zero byte is at offset
// 4095, so the input is taken as -0 and fails for its long name; with 4096 letters it is at offset
// 4096, too late to count. In -0 reports the place is a byte offset from 0: an overlong name is
// placed at its start, and a missing end at the end of the input. A name both too long and unended
// is reported as too long.
std::vector<bad_case> bad_style_cases() {
  return {
      {"a -r report", "/d/a\n/d/b\n", "byte 0: not a report sorv wrote with -0 or --json"},
      {"a -l report", "---\n\t/d/a\n\t/d/b\n---\n", "byte 0: not a report sorv wrote with -0 or --json"},
      {"a -r report of a name that opens like a document", "{a} {b}\n", "line 1, column 2: expected a key or '}'"},
      {"space alone", " \n\t", "byte 0: not a report sorv wrote with -0 or --json"},
      {"a byte order mark before the document", "\xef\xbb\xbf{\"groups\":[]}",
       "byte 0: not a report sorv wrote with -0 or --json"},
      {"an array for a document", "[]", "byte 0: not a report sorv wrote with -0 or --json"},
      {"a first zero byte just past the first 4 KiB", std::string(4096, 'x') + "\0\0"s,
       "byte 0: not a report sorv wrote with -0 or --json"},
      {"a first zero byte at the last place of the first 4 KiB", std::string(4095, 'x') + "\0\0"s,
       "byte 0: a name of more than 503 bytes"},
      {"-0: the last name has no end", "a\0b"s, "byte 3: the last name has no end"},
      {"-0: the last group has no end", "a\0\0b\0"s, "byte 5: the last group has no end"},
      {"-0: a name of 504 bytes", "a\0\0"s + std::string(504, 'x') + "\0\0"s, "byte 3: a name of more than 503 bytes"},
      {"-0: a name of 504 bytes at the end, with no end", "a\0\0"s + std::string(504, 'x'),
       "byte 3: a name of more than 503 bytes"},
  };
}

// The calls made before the fault are not checked here; OneByteAReadGivesTheSame compares them
// between ways of feeding the same input.
TEST(ReportReader, DamagedReports) {
  std::vector<bad_case> cases = bad_string_cases();
  // The lists are joined into one so that each damaged report passes through the same two checks.
  for (const std::vector<bad_case>& more : {bad_structure_cases(), bad_style_cases()})
    cases.insert(cases.end(), more.begin(), more.end());
  for (const bad_case& c : cases) {
    SCOPED_TRACE(c.what);
    reading r = read_text(c.report);
    // Checked apart from the place, since read_fd leaves the place empty for the other statuses
    // and the second check alone would not say which one came back.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.where, c.where);
  }
}

// A document cut after any of its bytes before its last '}' fails there,
// said at the end of what is left; a -0 report cut anywhere is whole
// only after a group's end.
TEST(ReportReader, CutShortAnywhere) {
  // The document holds a negative number with an exponent, several kinds of escape, raw multibyte
  // characters and the three literal words, so that cuts fall inside each of them. Its "\\n" is a
  // backslash and a letter, not a line break.
  const std::string document =
      "{\"keep\": \"oldest\", \"groups\": [\n  {\"size\": -1.5e+2, \"files\": [\"a\\u00e9\\ud83d\\ude00\\udcff\\n\", "
      "\"\xe2\x82\xac\xf0\x9f\x98\x80\"],\n   \"references\": [\"r\"], \"x\": [true, false, null, {\"y\": {}}]}\n]}\n";
  // Starts at 1 because an input of no bytes is not a damaged document but a good -0 report of no
  // group.
  for (size_t cut = 1; cut < document.rfind('}'); cut++) {
    std::string part = document.substr(0, cut);
    SCOPED_TRACE(part);
    // The offset just after the last newline in what is left, or 0 if there is none.
    size_t line_start = part.rfind('\n') == std::string::npos ? 0 : part.rfind('\n') + 1;
    long line = 1 + std::count(part.begin(), part.end(), '\n');
    reading r = read_text(part);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.where, "line " + std::to_string(line) + ", column " + std::to_string(cut - line_start + 1) +
                           ": the report is cut short");
  }
  const std::string null_separated = "a\0bc\0\0\xff\n\0d\0\0"s;
  // Both ends are included: a cut of 0 is the empty report and the last cut is the whole one.
  for (size_t cut = 0; cut <= null_separated.size(); cut++) {
    std::string part = null_separated.substr(0, cut);
    SCOPED_TRACE(cut);
    reading r = read_text(part);
    std::string at = "byte " + std::to_string(cut) + ": ";
    // This is the case for a cut of 1, which leaves just "a".
    if (cut > 0 && part.find('\0') == std::string::npos) {
      EXPECT_EQ(r.where, "byte 0: not a report sorv wrote with -0 or --json");  // no zero byte tells -0
    } else if (cut > 0 && part.back() != '\0') {
      EXPECT_EQ(r.where, at + "the last name has no end");
    } else if (cut > 1 && part[cut - 2] != '\0') {
      // The last byte is a zero and the one before it is not, so a name has ended but its group
      // has not. A cut of 2 leaves "a" and its zero, and the fault is at byte 2.
      EXPECT_EQ(r.where, at + "the last group has no end");
    } else {
      // Reached for cuts of 0, 6 and 12: nothing at all, or the end of the first or second group.
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.style, REPORT_NULL_SEPARATED);
    }
  }
}

// Whatever the pieces the input comes in (a byte a read, after the first
// 4 KiB that tell the style too), the result is the same.
TEST(ReportReader, OneByteAReadGivesTheSame) {
  // Good and damaged reports are both used, and the results are compared with each other and not
  // with the lists' expectations, since the padding below moves the places of the faults.
  std::vector<std::string> reports;
  for (const auto& cases : {good_json_cases(), good_null_cases()})
    for (const good_case& c : cases) reports.push_back(c.report);
  for (const auto& cases : {bad_string_cases(), bad_structure_cases(), bad_style_cases()})
    for (const bad_case& c : cases) reports.push_back(c.report);
  for (const std::string& report : reports) {
    // The same rule the reader goes by: a zero byte within the first 4096 bytes means -0.
    bool null_style = report.substr(0, 4096).find('\0') != std::string::npos;
    // The padding must be something that the style passes over before its content: zero bytes
    // before a group, or newlines before a document. It fills the 4096 bytes that decide the
    // style, so the whole report then comes in later reads.
    std::string padded = std::string(4096, null_style ? '\0' : '\n') + report;
    for (const std::string& input : {report, padded}) {
      SCOPED_TRACE(::testing::PrintToString(report.substr(0, 200)) + (input == report ? "" : ", after 4 KiB"));
      // The reading in large pieces is the reference for the two pipe readings, and it is made for
      // each input separately.
      reading whole = read_memory_file(input);
      EXPECT_EQ(read_bytewise(input), whole);
      EXPECT_EQ(read_text(input), whole);
    }
  }
}

// A sink that stops the reading is the last one called.
TEST(ReportReader, SinkStops) {
  // `calls` is the exact list, so a call made after the one that returned 0 would show as an extra
  // entry.
  struct stop_case {
    std::string report;
    long stop_at;
    std::vector<std::string> calls;
  };
  const std::vector<stop_case> cases = {
      {"a\0b\0\0c\0\0"s, 0, {"f:a"}},
      {"a\0b\0\0c\0\0"s, 2, {"f:a", "f:b", "end"}},
      {R"({"groups":[{"files":["a","b"]},{"files":["c"]}]})", 1, {"f:a", "f:b"}},
      {R"({"groups":[{"files":["a","b"]},{"files":["c"]}]})", 2, {"f:a", "f:b", "end"}},
      {R"({"groups":[{"references":["r","s"],"files":["a"]}]})", 0, {"r:r"}},
  };
  for (const stop_case& c : cases) {
    SCOPED_TRACE(c.report);
    reading r = read_text(c.report, c.stop_at);
    // A stop has its own status, -1, apart from 0 for a damaged report and 1 for a good one.
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.calls, c.calls);
  }
}

TEST(ReportReader, UnreadableInput) {
  scratch_dir dir;
  // A directory can be opened for reading, but read() on it fails with EISDIR, which gives a
  // dependable read error without special permissions.
  int fd = open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  reading r = read_fd(fd);
  close(fd);
  EXPECT_EQ(r.status, 0);
  // A failed read is reported by the system's error text alone, with no line or byte before it.
  EXPECT_EQ(r.where, strerror(EISDIR));
}

// Changed by the handler on the reader's thread and polled by the feeder, hence atomic.
std::atomic<int> signals_handled{0};
void count_signal(int) { signals_handled++; }

// Whether thread `tid` of this process waits in a read of `fd`.
bool waits_in_read(pid_t tid, int fd) {
  // On Linux this proc file begins with the number of the system call the thread is blocked in,
  // followed by its arguments in hexadecimal; for read the first argument is the descriptor. The
  // space at the end of the prefix keeps descriptor 5 from matching 0x50.
  char prefix[48];
  snprintf(prefix, sizeof prefix, "%ld 0x%x ", long(SYS_read), unsigned(fd));
  // rfind from position 0 can only match at the very start, so this is a test for the prefix.
  return read_file("/proc/self/task/" + std::to_string(tid) + "/syscall").rfind(prefix, 0) == 0;
}

// A signal that interrupts each read the reader waits in (the handler
// installed without SA_RESTART, so the read fails with EINTR) is passed
// over: the report reads as it would without it.
TEST(ReportReader, ReadsInterruptedBySignals) {
  // The newlines fill the 4096 bytes that decide the style, so one signal comes while those are
  // awaited and the other in a read after them.
  const std::string report = std::string(4096, '\n') + R"({"groups": [{"files": ["a", "b"]}]})";
  // Cleared to zero, so no flags are set and SA_RESTART is off. The old action is kept to be put
  // back at the end.
  struct sigaction action = {}, saved;
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The reader is this thread, and it needs two identities: the kernel's thread id for the proc
  // path, and the pthread handle for sending the signal.
  pid_t reader = pid_t(syscall(SYS_gettid));
  pthread_t reader_thread = pthread_self();
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    // Each piece is sent once a signal broke the read waiting for it and
    // the reader waits in a read again; the pieces end inside a name.
    size_t cut = report.find("\"b");
    for (const std::string& piece : {report.substr(0, cut), report.substr(cut)}) {
      // Taken before the signal is sent, so that the wait below cannot miss the handler's
      // increment.
      int before = signals_handled;
      while (!done && !waits_in_read(reader, p[0])) sched_yield();
      // Sent to the one thread and not to the process, because a signal to the process could be
      // handled on the feeder and leave the read undisturbed.
      pthread_kill(reader_thread, SIGUSR1);
      while (!done && signals_handled == before) sched_yield();
      while (!done && !waits_in_read(reader, p[0])) sched_yield();
      // By now the handler has run and the reader is back in a read, so the data cannot have
      // arrived before the interruption. Had the reader given up on EINTR, `done` would end the
      // waits above and this loop.
      if (done || write(p[1], piece.data(), piece.size()) != ssize_t(piece.size())) break;
    }
    close(p[1]);
  });
  reading r = read_fd(p[0]);
  // Lets the feeder leave its waits if the reading ended early. It is joined before the pipe is
  // closed and before the old action returns, since a late SIGUSR1 under the default action would
  // end the process.
  done = true;
  feeder.join();
  close(p[0]);
  sigaction(SIGUSR1, &saved, nullptr);
  // One signal for each of the two pieces. Without this check the test could pass with no read
  // ever interrupted.
  EXPECT_EQ(signals_handled, 2);
  EXPECT_EQ(r, good(J, {"f:a", "f:b", "end"}));
}

// Names of every length and byte, more of them than one piece of the
// input holds, so that names, escapes and sequences lie across pieces:
// the JSON document as the report's own writer writes it, and -0.
TEST(ReportReader, ReportsLargerThanAPiece) {
  // 400 groups of three give 1200 names. The expected calls are built in the same loop and serve
  // for both styles.
  std::vector<std::vector<std::string>> groups(400);
  std::vector<std::string> want_calls;
  for (size_t g = 0; g < groups.size(); g++) {
    for (size_t m = 0; m < 3; m++) {
      size_t i = g * 3 + m;
      // Lengths run from 1 to 503, the longest allowed: name 0 has 1 byte, name 13 has 482, and
      // name 14 wraps round to 16. As 37 and 503 share no factor, each length comes up within the
      // 1200 names.
      std::string name(1 + i * 37 % 503, '\0');
      // The bytes run from 1 to 255 and skip 0, which no name can hold. Most names are therefore
      // invalid UTF-8, which the JSON writer has to carry through escapes.
      for (size_t k = 0; k < name.size(); k++) name[k] = char(1 + (i * 31 + k * 7) % 255);
      groups[g].push_back(name);
      want_calls.push_back("f:" + name);
    }
    want_calls.push_back("end");
  }
  // The JSON functions write to standard output, so descriptor 1 is captured from before the
  // report is opened until after it is closed; an earlier stop could lose its end.
  start_capture(1);
  json_open_report();
  for (const auto& group : groups) {
    json_open_group(1);
    for (const std::string& name : group) json_group_file(name);
    json_close_group();
  }
  EXPECT_EQ(json_close_report(), 1);
  std::string document = stop_capture(1);
  std::string null_separated;
  for (const auto& group : groups) {
    // Adding '\0' as a character appends a real zero byte; adding it as a string literal would
    // append nothing.
    for (const std::string& name : group) null_separated += name + '\0';
    // A second zero right after the last name's own ends the group.
    null_separated += '\0';
  }
  // Guards the point of the test: a document of 196608 bytes or less might not lie across enough
  // pieces. It is an ASSERT because the readings below would prove little without it.
  ASSERT_GT(document.size(), 3u << 16);
  EXPECT_EQ(read_memory_file(document), good(J, want_calls));
  EXPECT_EQ(read_text(document), good(J, want_calls));
  EXPECT_EQ(read_memory_file(null_separated), good(Z, want_calls));
  EXPECT_EQ(read_text(null_separated), good(Z, want_calls));
}

// Names of one path component that are hard to carry: controls, quotes,
// every kind of invalid UTF-8, valid sequences at the edges of each
// length, and names that look like escapes or options.
const std::vector<std::string> hard_names = {
    "plain",
    "with blank",
    "tab\there",
    "new\nline",
    "ends in cr\r",
    "quote\"d",
    "back\\slash",
    "\x01\x02\x1b\x1f\x7f",
    "\b\f",
    "caf\xc3\xa9",
    "\xe2\x82\xac euro",
    "\xf0\x9f\x98\x80",
    "\xc2\x80",
    "\xdf\xbf",
    "\xe0\xa0\x80",
    "\xef\xbf\xbf",
    "\xf0\x90\x80\x80",
    "\xf4\x8f\xbf\xbf",
    "\xed\x9f\xbf",
    "\xee\x80\x80",
    "stray \x80",
    "\xbf",
    "latin-1 caf\xe9",
    "\xff\xfe",
    "\xf5\x80\x80\x80",
    "\xc0\x80",
    "\xe0\x80\x80",
    "\xf0\x8f\xbf\xbf",
    "\xed\xa0\x80",
    "\xed\xbf\xbf",
    "\xf4\x90\x80\x80",
    "cut \xe2\x82",
    "cut \xf0\x9f\x98",
    "cut \xc3",
    "\xc3"
    "A",
    "\xc3\xc3\xa9",
    "\xe2\x82\xac\x80",
    "\\udc80",
    "\\u0041",
    "\xed\xb3\xbf\xed\xb2\x80",
    "{\"x\"}",
    "-",
    "--json",
    " ",
    "...",
    std::string(200, 'x'),
};

// The groups of a reading's calls, each group's members in order.
std::vector<std::vector<std::string>> groups_of(const reading& r) {
  // One group is always open at the back. Each "end" opens the next, so after the last "end" an
  // empty one is left over, which the pop removes. This relies on the calls being empty or
  // finishing with "end"; otherwise real members would be dropped. The two bytes cut from each
  // call are its "f:" or "r:".
  std::vector<std::vector<std::string>> groups(1);
  for (const std::string& call : r.calls) {
    if (call == "end")
      groups.emplace_back();
    else
      groups.back().push_back(call.substr(2));
  }
  groups.pop_back();
  return groups;
}

// Pairs of files of every hard name, and a pair of paths of 503 bytes,
// listed by -0: each report of the built binary that can carry them
// reads back as exactly those pairs, -0 and --json in the same order.
TEST(ReportReader, WhatSorvWritesReadsBack) {
  // The files to compare live in one directory and the program gets the other for its run.
  scratch_dir tmp, tree;
  make_dir(tree.at("a"));
  make_dir(tree.at("b"));
  std::vector<std::vector<std::string>> want;
  std::string list;
  // Goes one step past the list: the extra round makes the pair of paths of 503 bytes.
  for (size_t i = 0; i <= hard_names.size(); i++) {
    std::vector<std::string> pair;
    for (const char* side : {"a", "b"}) {
      std::string path =
          i < hard_names.size() ? tree.at(side) + "/" + hard_names[i] : path_of_length(tree.at(side), 503, 'q');
      // Both sides of a pair get the same content from the same number, and the number changes
      // with each pair so that pairs do not merge into larger groups.
      write_file(path, pattern(64, unsigned(i)));
      pair.push_back(path);
      // The list is ended by zero bytes and read with -0, because several of the names contain a
      // newline.
      list += path + '\0';
    }
    want.push_back(pair);
  }
  // Sorted here and again on what was read, so that this comparison does not depend on the order
  // in which groups and members are reported.
  std::sort(want.begin(), want.end());
  std::vector<reading> readings;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-0"}, {"-0", "--json"}, {"-0", "--json", "--remove", "--dry-run"}}) {
    SCOPED_TRACE(args.back());
    // The runs share one tree. The one with --remove also has --dry-run, so the files stay, and
    // its report adds an account of actions that the reader must pass over.
    run_result run = run_sorv(args, list, tmp.path);
    ASSERT_EQ(run.status, 0) << run.err;
    reading r = read_text(run.out);
    ASSERT_EQ(r.status, 1) << r.where;
    // Only the first set of arguments has a single entry, and it is the one without --json.
    EXPECT_EQ(r.style, args.size() == 1 ? REPORT_NULL_SEPARATED : REPORT_JSON);
    std::vector<std::vector<std::string>> got = groups_of(r);
    for (auto& group : got) std::sort(group.begin(), group.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    readings.push_back(r);
  }
  // Unlike the sorted comparison above, this one is on the raw calls, so it also checks that the
  // three reports list groups and members in the same order.
  EXPECT_EQ(readings[0].calls, readings[1].calls);
  EXPECT_EQ(readings[1].calls, readings[2].calls);
}

// The reports that cannot carry every name are refused as what they are;
// -0 with no duplicate writes nothing, which is a report of no group.
TEST(ReportReader, OtherReportsOfSorv) {
  // "x" and "y" are duplicates and "z" is not, so lists can be made with and without a group to
  // report.
  scratch_dir tmp, tree;
  write_file(tree.at("x"), "same");
  write_file(tree.at("y"), "same");
  write_file(tree.at("z"), "other");
  const std::string list = tree.at("x") + "\n" + tree.at("y") + "\n";
  struct other_case {
    std::vector<std::string> args;
    std::string list;
    int status;
    std::string where;
  };
  // The first three runs find a group but write it in a form the reader refuses; the last two have
  // nothing to report and must read as good. The "-0" list is joined with zero characters to match
  // that option.
  const std::vector<other_case> cases = {
      {{"-r"}, list, 0, "byte 0: not a report sorv wrote with -0 or --json"},
      {{"-l"}, list, 0, "byte 0: not a report sorv wrote with -0 or --json"},
      {{"--json", "-m"}, list, 0, "line 1, column 1: no \"groups\" in the report"},
      {{"-0"}, tree.at("x") + '\0' + tree.at("z") + '\0', 1, ""},
      {{"--json"}, tree.at("z") + "\n", 1, ""},
  };
  for (const other_case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.list);
    run_result run = run_sorv(c.args, c.list, tmp.path);
    // The program must succeed in all of these runs, including those with no duplicate, so a
    // refusal below is about the form of the report and not about a failed run.
    ASSERT_EQ(run.status, 0) << run.err;
    reading r = read_text(run.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.where, c.where);
    // Neither a refused report nor one of no group may hand a name to the sink.
    EXPECT_EQ(r.calls, std::vector<std::string>{});
  }
}

}  // namespace
