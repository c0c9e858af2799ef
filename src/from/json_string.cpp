#include "from/json_string.h"

#include <cstring>

namespace {

void put(json_text* t, const void* s, size_t n) {
  if (t->bytes == nullptr || t->over) return;
  if (n > t->room - t->len) {
    t->over = 1;
    return;
  }
  memcpy(t->bytes + t->len, s, n);
  t->len += n;
}

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits after "\u"; 0 when they are not there.
int read_hex4(unsigned* v) {
  *v = 0;
  for (int i = 0; i < 4; i++) {
    int d = hex_value(input_peek());
    if (d < 0) return 0;
    input_take();
    *v = *v * 16 + unsigned(d);
  }
  return 1;
}

void put_utf8(json_text* t, unsigned cp) {
  unsigned char s[4];
  size_t n;
  if (cp < 0x80) {
    s[0] = (unsigned char)cp, n = 1;
  } else if (cp < 0x800) {
    s[0] = (unsigned char)(0xc0 | cp >> 6), s[1] = (unsigned char)(0x80 | (cp & 0x3f)), n = 2;
  } else if (cp < 0x10000) {
    s[0] = (unsigned char)(0xe0 | cp >> 12), s[1] = (unsigned char)(0x80 | (cp >> 6 & 0x3f));
    s[2] = (unsigned char)(0x80 | (cp & 0x3f)), n = 3;
  } else {
    s[0] = (unsigned char)(0xf0 | cp >> 18), s[1] = (unsigned char)(0x80 | (cp >> 12 & 0x3f));
    s[2] = (unsigned char)(0x80 | (cp >> 6 & 0x3f)), s[3] = (unsigned char)(0x80 | (cp & 0x3f)), n = 4;
  }
  put(t, s, n);
}

// "\u" and its digits, the backslash at `at` already passed. A high
// surrogate must be followed by the escape of a low one; a lone low
// surrogate \uDC80-\uDCFF is the byte the writer escaped with it.
int read_u_escape(json_text* t, const report_place& at) {
  unsigned v;
  if (!read_hex4(&v)) return json_broken(at, "an invalid escape");
  if (v >= 0xd800 && v <= 0xdbff) {
    report_place second = input_place();
    unsigned low;
    if (input_peek() != '\\') return json_broken(at, "a high surrogate with no low one after it");
    input_take();
    if (input_peek() != 'u') return json_broken(at, "a high surrogate with no low one after it");
    input_take();
    if (!read_hex4(&low)) return json_broken(second, "an invalid escape");
    if (low < 0xdc00 || low > 0xdfff) return json_fail_at(at, "a high surrogate with no low one after it");
    v = 0x10000 + ((v - 0xd800) << 10) + (low - 0xdc00);
  } else if (v >= 0xdc00 && v <= 0xdfff) {
    if (v < 0xdc80 || v > 0xdcff) return json_fail_at(at, "a low surrogate that stands for no byte");
    unsigned char byte = (unsigned char)(v - 0xdc00);
    put(t, &byte, 1);
    return 1;
  }
  put_utf8(t, v);
  return 1;
}

// An escape, its backslash at `at` already passed.
int read_escape(json_text* t, const report_place& at) {
  static const char named_from[] = "\"\\/bfnrt", named_to[] = "\"\\/\b\f\n\r\t";
  int c = input_peek();
  if (c == 'u') {
    input_take();
    return read_u_escape(t, at);
  }
  const char* named = c > 0 ? strchr(named_from, c) : nullptr;
  if (named == nullptr) return json_broken(at, "an invalid escape");
  input_take();
  put(t, named_to + (named - named_from), 1);
  return 1;
}

// A raw byte of 0x80 or more, `lead`, already passed at `at`: it must
// start a valid UTF-8 sequence (the ranges of json_report.cpp), passed
// whole.
int read_utf8(json_text* t, unsigned lead, const report_place& at) {
  if (lead < 0xc2 || lead > 0xf4) return json_fail_at(at, "invalid UTF-8");
  size_t length = lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  unsigned low = lead == 0xe0 ? 0xa0 : lead == 0xf0 ? 0x90 : 0x80;
  unsigned high = lead == 0xed ? 0x9f : lead == 0xf4 ? 0x8f : 0xbf;
  unsigned char s[4] = {(unsigned char)lead};
  for (size_t i = 1; i < length; i++) {
    int c = input_peek();
    if (c < int(i == 1 ? low : 0x80) || c > int(i == 1 ? high : 0xbf)) return json_broken(at, "invalid UTF-8");
    s[i] = (unsigned char)input_take();
  }
  put(t, s, length);
  return 1;
}

}  // namespace

bool json_text_is(const json_text& t, const char* s) {
  return !t.over && t.len == strlen(s) && memcmp(t.bytes, s, t.len) == 0;
}

int json_fail_at(const report_place& place, const char* what) {
  input_fail_at_line(place, what);
  return 0;
}

int json_broken(const report_place& place, const char* what) {
  if (input_peek() == INPUT_END) return json_fail_at(input_place(), "the report is cut short");
  return json_fail_at(place, what);
}

// Runs of plain bytes are taken from the input's buffer at once.
int read_json_string(json_text* t) {
  input_take();
  for (;;) {
    size_t have, plain = 0;
    const unsigned char* p = input_ahead(1, &have);
    while (plain < have && p[plain] >= 0x20 && p[plain] < 0x80 && p[plain] != '"' && p[plain] != '\\') plain++;
    if (plain > 0) {  // the run may go on past what is buffered
      put(t, p, plain);
      input_skip(plain);
      continue;
    }
    report_place at = input_place();
    int c = input_take();
    if (c == '"') return 1;
    if (c == INPUT_END) return json_fail_at(at, "the report is cut short");
    if (c == '\\') {
      if (!read_escape(t, at)) return 0;
    } else if (c < 0x20) {
      return json_fail_at(at, "a control byte in a string");
    } else if (!read_utf8(t, unsigned(c), at)) {
      return 0;
    }
  }
}
