#include "groups/json_report.h"

#include <charconv>
#include <cstring>

#include "base/settings.h"
#include "groups/arranged.h"
#include "groups/matching.h"
#include "groups/report_out.h"
#include "listfile/list_file.h"

namespace {

// Where the writer stands: how many groups the document holds so far,
// which array of the open group takes the next entry, and how many
// entries that array holds.
enum { IN_NO_GROUP, IN_FILES, IN_ACTIONS };
uint64_t groups_written = 0;
int group_part = IN_NO_GROUP;
uint64_t entries_written = 0;

void out_text(std::string_view s) { out_write(s.data(), s.size()); }

void out_number(uint64_t n) {
  char digits[24];
  std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, n);
  out_write(digits, static_cast<unsigned long>(r.ptr - digits));
}

// The length of the valid UTF-8 sequence of two to four bytes that starts
// `s`, 0 when none does: the lead byte gives the length, the second byte's
// range rules out overlong forms, surrogates and code points above
// U+10FFFF, and every further byte must be a continuation byte.
size_t utf8_sequence(const unsigned char* s, size_t left) {
  unsigned lead = s[0];
  if (lead < 0xc2 || lead > 0xf4) return 0;
  size_t length = lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  if (left < length) return 0;
  unsigned low = 0x80, high = 0xbf;
  if (lead == 0xe0) low = 0xa0;
  if (lead == 0xed) high = 0x9f;
  if (lead == 0xf0) low = 0x90;
  if (lead == 0xf4) high = 0x8f;
  if (s[1] < low || s[1] > high) return 0;
  for (size_t i = 2; i < length; i++)
    if ((s[i] & 0xc0) != 0x80) return 0;
  return length;
}

// Writes at `to` the escape of one byte that cannot stand as it is in a
// JSON string; returns its length.
size_t escape_byte(unsigned char c, char* to) {
  static const char hex[] = "0123456789abcdef";
  char named = 0;
  switch (c) {
    case '"': named = '"'; break;
    case '\\': named = '\\'; break;
    case '\b': named = 'b'; break;
    case '\t': named = 't'; break;
    case '\n': named = 'n'; break;
    case '\f': named = 'f'; break;
    case '\r': named = 'r'; break;
    default: break;
  }
  to[0] = '\\';
  if (named != 0) {
    to[1] = named;
    return 2;
  }
  // A control byte as \u00XX, a byte of no valid sequence as \udcXX.
  to[1] = 'u';
  to[2] = c < 0x80 ? '0' : 'd';
  to[3] = c < 0x80 ? '0' : 'c';
  to[4] = hex[c >> 4];
  to[5] = hex[c & 15];
  return 6;
}

// Opens the next entry of the open group's array, after a comma when it
// is not the first.
void next_entry() {
  if (entries_written++ > 0) out_text(", ");
}

}  // namespace

// The string is built in a buffer of its own, which goes to out_write
// whole (a name of the list is at most 503 bytes, 3020 escaped): one call
// a name, however many of its bytes are escaped.
void json_write_string(std::string_view text) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  char buf[4096];
  size_t used = 0;
  buf[used++] = '"';
  for (size_t i = 0; i < n;) {
    if (used > sizeof buf - 8) {  // room for the longest step, and the quote
      out_write(buf, used);
      used = 0;
    }
    unsigned char c = s[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      buf[used++] = char(c);
      i++;
      continue;
    }
    size_t sequence = c >= 0x80 ? utf8_sequence(s + i, n - i) : 0;
    if (sequence > 0) {
      memcpy(buf + used, s + i, sequence);
      used += sequence;
      i += sequence;
      continue;
    }
    used += escape_byte(c, buf + used);
    i++;
  }
  buf[used++] = '"';
  out_write(buf, static_cast<unsigned long>(used));
}

void json_open_report() {
  groups_written = 0;
  group_part = IN_NO_GROUP;
  // A report made with references or a rule for the kept file says the
  // rule, so that acting on it later keeps what it says.
  static const char* const rules[] = {"first", "last", "newest", "oldest", "shortest"};
  if (keep_given || reference_count > 0 || groups_with_references()) {
    out_text("{\"keep\": \"");
    out_text(rules[keep_rule]);
    out_text("\", \"groups\": [");
  } else {
    out_text("{\"groups\": [");
  }
}

void json_open_group(uint64_t size) {
  out_text(groups_written++ > 0 ? ",\n  {\"size\": " : "\n  {\"size\": ");
  out_number(size);
  out_text(", \"files\": [");
  group_part = IN_FILES;
  entries_written = 0;
}

void json_group_file(std::string_view name) {
  next_entry();
  json_write_string(name);
}

void json_group_action(std::string_view name, const char* done, const char* reason) {
  if (group_part == IN_FILES) {
    out_text("], \"actions\": [");
    group_part = IN_ACTIONS;
    entries_written = 0;
  }
  next_entry();
  out_text("{\"file\": ");
  json_write_string(name);
  out_text(", \"done\": ");
  json_write_string(done);
  if (reason != nullptr) {
    out_text(", \"reason\": ");
    json_write_string(reason);
  }
  out_text("}");
}

void json_close_group() {
  out_text("]}");
  group_part = IN_NO_GROUP;
}

int json_close_report() {
  out_text(groups_written > 0 ? "\n]}\n" : "]}\n");
  return out_flush();
}

namespace {

// The group's reference files, its first members, as "references" after
// "files": what --from takes them to be.
void write_references(group_cursor c) {
  uint32_t count = group_references(c);
  if (count == 0) return;
  out_text("], \"references\": [");
  entries_written = 0;
  for (uint32_t k = 0; k < count && c.member != NO_NODE; k++, next_member(&c)) {
    list_record r;
    if (read_record(c.member, &r) == nullptr) break;
    next_entry();
    json_write_string(r.name);
  }
}

}  // namespace

int report_json() {
  json_open_report();
  group_cursor c;
  for (bool more = first_group(&c); more && out_error() == 0; more = next_group(&c)) {
    json_open_group(node_list[c.member].size);
    // As in the other styles, a record that cannot be read ends the walk
    // of its group there.
    const group_cursor start = c;
    for (; c.member != NO_NODE; next_member(&c)) {
      list_record r;
      if (read_record(c.member, &r) == nullptr) break;
      json_group_file(r.name);
    }
    write_references(start);
    json_close_group();
  }
  return json_close_report();
}

int report_json_summary(uint64_t groups, uint64_t duplicate_files, uint64_t bytes) {
  out_text("{\"summary\": {\"groups\": ");
  out_number(groups);
  out_text(", \"duplicate_files\": ");
  out_number(duplicate_files);
  out_text(", \"bytes\": ");
  out_number(bytes);
  out_text("}}\n");
  return out_flush();
}
