// An independent check of JSON for the fuzz targets: whether a text is
// one JSON value (RFC 8259) in UTF-8, with any space around it. The code
// point of each multi-byte sequence is assembled and checked against the
// least of its length, the surrogates and U+10FFFF; values nested more
// than 2000 deep count as not JSON.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

// Checks the text by recursive descent with one shared cursor `i`: text() calls value(), which
// picks a parser by the next byte, and items() calls value() again for each member. A parser that
// succeeds leaves the cursor just past what it read; a false from value() ends the whole check.
// `s` is a reference, so the string must outlive the checker.
struct json_check {
  const std::string& s;
  size_t i = 0;
  int depth = 0;

  int peek() const { return i < s.size() ? static_cast<unsigned char>(s[i]) : -1; }
  void space() {
    while (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r') i++;
  }
  bool utf8() {
    unsigned c = static_cast<unsigned char>(s[i]);
    size_t length = (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
    if (length == 0 || i + length > s.size()) return false;
    // The mask keeps the lead byte's payload bits: 0x1f for length 2, 0x0f for 3, 0x07 for 4.
    uint32_t cp = c & (0x7f >> length);
    for (size_t k = 1; k < length; k++) {
      unsigned d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3f);
    }
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    // Overlong forms fail here: C0 AF assembles to 0x2f, below the 0x80 that two bytes need.
    if (cp < least[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += length;
    return true;
  }
  bool string() {
    for (i++; peek() != '"'; i++) {
      int c = peek();
      // The -1 of peek() at the end of the text also lands here, so an unclosed string ends the
      // loop.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!utf8()) return false;
        // utf8() already stands past the sequence; step back for the loop's own i++.
        i--;
      } else if (c == '\\') {
        int e = ++i < s.size() ? s[i] : -1;
        if (e == 'u') {
          for (int k = 0; k < 4; k++)
            if (++i >= s.size() || !isxdigit(static_cast<unsigned char>(s[i]))) return false;
        } else if (e < 0 || strchr("\"\\/bfnrt", e) == nullptr) {
          return false;
        }
      }
    }
    i++;
    return true;
  }
  bool digits() {
    size_t from = i;
    while (peek() >= '0' && peek() <= '9') i++;
    return i > from;
  }
  bool number() {
    if (peek() == '-') i++;
    // A leading zero stands alone: in "01" the cursor stops at the 1, which the caller then
    // refuses.
    if (peek() == '0')
      i++;
    else if (!digits())
      return false;
    if (peek() == '.' && (++i, !digits())) return false;
    if (peek() == 'e' || peek() == 'E') {
      i++;
      if (peek() == '+' || peek() == '-') i++;
      if (!digits()) return false;
    }
    return true;
  }
  bool word(const char* w) {
    if (s.compare(i, strlen(w), w) != 0) return false;
    i += strlen(w);
    return true;
  }
  bool items(char close, bool keyed) {
    i++;
    space();
    // Only an empty container may close here; after a comma a member must follow, so "[1,]" fails.
    if (peek() == close) return ++i, true;
    for (;;) {
      space();
      if (keyed) {
        if (peek() != '"' || !string()) return false;
        space();
        if (peek() != ':') return false;
        i++;
      }
      if (!value()) return false;
      space();
      if (peek() == close) return ++i, true;
      if (peek() != ',') return false;
      i++;
    }
  }
  bool value() {
    space();
    int c = peek();
    if (c == '{' || c == '[') {
      // Bounds the recursion, and with it the stack.
      if (++depth > 2000) return false;
      bool ok = items(c == '{' ? '}' : ']', c == '{');
      depth--;
      return ok;
    }
    if (c == '"') return string();
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return word("true") || word("false") || word("null");
  }
  bool text() {
    if (!value()) return false;
    space();
    return i == s.size();
  }
};

inline bool valid_json(const std::string& s) { return json_check{s}.text(); }
