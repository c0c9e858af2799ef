#include "from/report_json.h"

#include <cstring>

#include "base/settings.h"
#include "from/json_string.h"
#include "from/report_input.h"
#include "listfile/list_file.h"

namespace {

const report_sink* sink = nullptr;
int stopped = 0;

// A value passed over may hold containers this deep; the stack of their
// kinds is one bit a level.
constexpr int MAX_DEPTH = 512;

// A failure at the next byte, or at the end.
int fail_here(const char* what) { return json_broken(input_place(), what); }

void skip_space() {
  for (int c = input_peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = input_peek()) input_take();
}

// Passes the byte `c` after any space; `what` is the failure otherwise.
int expect(int c, const char* what) {
  skip_space();
  if (input_peek() != c) return fail_here(what);
  input_take();
  return 1;
}

int skip_string() {
  json_text none = {nullptr, 0, 0, 0};
  return read_json_string(&none);
}

int skip_digits() {
  int n = 0;
  for (int c = input_peek(); c >= '0' && c <= '9'; c = input_peek(), n++) input_take();
  return n;
}

int skip_number() {
  report_place at = input_place();
  if (input_peek() == '-') input_take();
  if (input_peek() == '0')
    input_take();
  else if (skip_digits() == 0)
    return json_broken(at, "an invalid number");
  if (input_peek() == '.') {
    input_take();
    if (skip_digits() == 0) return json_broken(at, "an invalid number");
  }
  if (input_peek() == 'e' || input_peek() == 'E') {
    input_take();
    if (input_peek() == '+' || input_peek() == '-') input_take();
    if (skip_digits() == 0) return json_broken(at, "an invalid number");
  }
  return 1;
}

int skip_word(const char* word) {
  report_place at = input_place();
  for (const char* w = word; *w != '\0'; w++) {
    if (input_peek() != (unsigned char)*w) return json_broken(at, "expected a value");
    input_take();
  }
  return 1;
}

// A string, number, true, false or null, the next byte after any space.
int skip_scalar() {
  int c = input_peek();
  if (c == '"') return skip_string();
  if (c == '-' || (c >= '0' && c <= '9')) return skip_number();
  if (c == 't') return skip_word("true");
  if (c == 'f') return skip_word("false");
  if (c == 'n') return skip_word("null");
  return fail_here("expected a value");
}

enum { STEP_NEXT, STEP_END, STEP_FAILED };

// Where the key last read by next_key began: a key given twice is said there.
report_place key_place;

// Steps to the next key of an object whose '{' was passed, after the
// `*count` keys read so far: reads it into `k` and passes its ':'
// (STEP_NEXT, the value next after any space), or passes the '}'.
int next_key(json_text* k, int* count) {
  skip_space();
  if (input_peek() == '}') {
    input_take();
    return STEP_END;
  }
  if (*count > 0 && !expect(',', "expected ',' or '}'")) return STEP_FAILED;
  skip_space();
  if (input_peek() != '"') {
    fail_here(*count > 0 ? "expected a key" : "expected a key or '}'");
    return STEP_FAILED;
  }
  key_place = input_place();
  k->len = 0;
  k->over = 0;
  if (!read_json_string(k) || !expect(':', "expected ':'")) return STEP_FAILED;
  ++*count;
  skip_space();
  return STEP_NEXT;
}

// The same for the elements of an array whose '[' was passed.
int next_element(int* count) {
  skip_space();
  if (input_peek() == ']') {
    input_take();
    return STEP_END;
  }
  if (*count > 0 && !expect(',', "expected ',' or ']'")) return STEP_FAILED;
  ++*count;
  skip_space();
  return STEP_NEXT;
}

// Passes one value of any kind, checking that it is JSON. The containers
// it is inside of are kept on a stack of bits (1: an object), not the
// machine's stack, so no nesting can exhaust it.
int skip_value() {
  unsigned char objects[MAX_DEPTH / 8];
  int depth = 0, opened = 0;
  json_text none = {nullptr, 0, 0, 0};
  for (;;) {
    skip_space();
    int c = input_peek();
    if (c == '{' || c == '[') {
      if (depth == MAX_DEPTH) return fail_here("values nested more than 512 deep");
      if (c == '{')
        objects[depth / 8] = (unsigned char)(objects[depth / 8] | 1u << depth % 8);
      else
        objects[depth / 8] = (unsigned char)(objects[depth / 8] & ~(1u << depth % 8));
      depth++;
      opened = 1;
      input_take();
    } else if (!skip_scalar()) {
      return 0;
    } else {
      opened = 0;
    }
    // Leaves each container that ends here, up to one whose next value follows.
    for (;;) {
      if (depth == 0) return 1;
      int count = opened ? 0 : 1;
      int in_object = objects[(depth - 1) / 8] >> (depth - 1) % 8 & 1;
      int step = in_object ? next_key(&none, &count) : next_element(&count);
      if (step == STEP_FAILED) return 0;
      if (step == STEP_NEXT) break;
      depth--;
      opened = 0;
    }
  }
}

// A name of "files" or "references": not empty, no zero byte, at most
// 503 bytes, given the zero after it.
char name[MAX_PATH_LEN + 1];

// The array of names that is the value next, each given to `give` (the
// sink's member or reference); *given counts them.
int read_names(int (*give)(void*, const char*, size_t), int* given) {
  if (!expect('[', "expected an array")) return 0;
  int count = 0;
  for (;;) {
    int step = next_element(&count);
    if (step == STEP_FAILED) return 0;
    if (step == STEP_END) return 1;
    if (input_peek() != '"') return fail_here("expected a string");
    report_place quote = input_place();
    json_text t = {name, MAX_PATH_LEN, 0, 0};
    if (!read_json_string(&t)) return 0;
    if (t.over) return json_fail_at(quote, "a name of more than 503 bytes");
    if (t.len == 0) return json_fail_at(quote, "an empty name");
    if (memchr(name, 0, t.len) != nullptr) return json_fail_at(quote, "a name with a zero byte");
    name[t.len] = '\0';
    if (!give(sink->context, name, t.len)) {
      stopped = 1;
      return 0;
    }
    ++*given;
  }
}

constexpr size_t KEY_ROOM = 16;  // longer than any key read

// A group, the value next: the names of its "files" and "references" to
// the sink as they come, then its end when it gave any.
int read_group() {
  skip_space();
  report_place open = input_place();
  if (!expect('{', "expected an object")) return 0;
  char key[KEY_ROOM];
  json_text k = {key, sizeof key, 0, 0};
  int count = 0, files = 0, references = 0, given = 0;
  for (int step; (step = next_key(&k, &count)) != STEP_END;) {
    if (step == STEP_FAILED) return 0;
    int ok;
    if (json_text_is(k, "files"))
      ok = files++ ? json_fail_at(key_place, "\"files\" twice in a group") : read_names(sink->member, &given);
    else if (json_text_is(k, "references"))
      ok = references++ ? json_fail_at(key_place, "\"references\" twice in a group")
                        : read_names(sink->reference, &given);
    else
      ok = skip_value();
    if (!ok) return 0;
  }
  if (files == 0) return json_fail_at(open, "a group with no \"files\"");
  if (given > 0 && !sink->group_end(sink->context)) {
    stopped = 1;
    return 0;
  }
  return 1;
}

int read_groups() {
  if (!expect('[', "expected an array")) return 0;
  int count = 0;
  for (;;) {
    int step = next_element(&count);
    if (step != STEP_NEXT) return step == STEP_END;
    if (!read_group()) return 0;
  }
}

// The rule's names, as --keep takes them.
const struct {
  const char* name;
  int rule;
} keep_rules[] = {
    {"first", KEEP_FIRST},   {"last", KEEP_LAST},         {"newest", KEEP_NEWEST},
    {"oldest", KEEP_OLDEST}, {"shortest", KEEP_SHORTEST},
};

int read_keep(report_info* info) {
  skip_space();
  if (input_peek() != '"') return fail_here("expected a string");
  report_place quote = input_place();
  char rule[KEY_ROOM];
  json_text t = {rule, sizeof rule, 0, 0};
  if (!read_json_string(&t)) return 0;
  for (const auto& k : keep_rules) {
    if (!json_text_is(t, k.name)) continue;
    info->keep_rule = k.rule;
    return 1;
  }
  return json_fail_at(quote, "an unknown keep rule");
}

}  // namespace

int read_json_report(const report_sink& report_sink, report_info* info) {
  sink = &report_sink;
  stopped = 0;
  skip_space();
  if (input_peek() != '{') {
    input_fail_at_byte(0, "not a report sorv wrote with -0 or --json");
    return 0;
  }
  report_place open = input_place();
  input_take();
  char key[KEY_ROOM];
  json_text k = {key, sizeof key, 0, 0};
  int count = 0, groups = 0, keeps = 0;
  for (int step; (step = next_key(&k, &count)) != STEP_END;) {
    if (step == STEP_FAILED) return 0;
    int ok;
    if (json_text_is(k, "groups"))
      ok = groups++ ? json_fail_at(key_place, "\"groups\" twice") : read_groups();
    else if (json_text_is(k, "keep"))
      ok = keeps++ ? json_fail_at(key_place, "\"keep\" twice") : read_keep(info);
    else
      ok = skip_value();
    if (!ok) return stopped ? -1 : 0;
  }
  if (groups == 0) return json_fail_at(open, "no \"groups\" in the report");
  skip_space();
  if (input_peek() != INPUT_END) return fail_here("bytes after the document's end");
  return input_failed() ? 0 : 1;
}
