// The JSON report's strings on arbitrary bytes: what the writer puts on
// standard output must be valid UTF-8 holding one JSON string, whose
// escapes decode to exactly the input's bytes, with \udcXX standing
// exactly where no valid UTF-8 sequence starts in the input (as Python's
// os.fsdecode reads a name). The checks decode UTF-8 their own way.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "groups/json_report.h"
#include "groups/report_out.h"

namespace {

// The length of the valid UTF-8 sequence at `p`, 1 for ASCII, 0 when none
// starts there: the code point is assembled and checked against the least
// of its length, the surrogates and U+10FFFF.
size_t valid_at(const std::string& s, size_t p) {
  unsigned c = static_cast<unsigned char>(s[p]);
  if (c < 0x80) return 1;
  size_t length;
  uint32_t cp;
  if ((c & 0xe0) == 0xc0) length = 2, cp = c & 0x1f;
  else if ((c & 0xf0) == 0xe0) length = 3, cp = c & 0x0f;
  else if ((c & 0xf8) == 0xf0) length = 4, cp = c & 0x07;
  else return 0;
  if (p + length > s.size()) return 0;
  for (size_t i = 1; i < length; i++) {
    unsigned d = static_cast<unsigned char>(s[p + i]);
    if ((d & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (d & 0x3f);
  }
  static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return length;
}

bool all_valid(const std::string& s) {
  for (size_t p = 0, k; p < s.size(); p += k)
    if ((k = valid_at(s, p)) == 0) return false;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes the one JSON string `j` into bytes, noting where each \udcXX
// stood in them; false at anything the writer must not write.
bool decode(const std::string& j, std::string* bytes, std::vector<size_t>* escaped_at) {
  if (j.size() < 2 || j.front() != '"' || j.back() != '"') return false;
  const std::string named_from = "\"\\btnfr", named_to = "\"\\\b\t\n\f\r";
  for (size_t i = 1; i + 1 < j.size(); i++) {
    unsigned char c = static_cast<unsigned char>(j[i]);
    if (c == '"' || c < 0x20) return false;
    if (c != '\\') {
      bytes->push_back(char(c));
      continue;
    }
    if (++i + 1 >= j.size()) return false;
    size_t named = named_from.find(j[i]);
    if (named != std::string::npos) {
      bytes->push_back(named_to[named]);
      continue;
    }
    if (j[i] != 'u' || i + 5 > j.size() - 1) return false;
    int v = 0;
    for (size_t k = 1; k <= 4; k++) {
      int d = hex_digit(j[i + k]);
      if (d < 0) return false;
      v = v * 16 + d;
    }
    i += 4;
    if (v < 0x20 && named_to.find(char(v)) == std::string::npos) {
      bytes->push_back(char(v));
    } else if (v >= 0xdc80 && v <= 0xdcff) {
      escaped_at->push_back(bytes->size());
      bytes->push_back(char(v - 0xdc00));
    } else {
      return false;
    }
  }
  return true;
}

int out_fd = -1;

std::string written(const std::string& input) {
  if (out_fd < 0) {
    out_fd = memfd_create("json", 0);
    if (out_fd < 0 || dup2(out_fd, STDOUT_FILENO) < 0) abort();
  }
  if (ftruncate(STDOUT_FILENO, 0) != 0 || lseek(STDOUT_FILENO, 0, SEEK_SET) != 0) abort();
  json_write_string(input);
  if (out_flush() != 1) abort();
  std::string out(size_t(lseek(STDOUT_FILENO, 0, SEEK_CUR)), '\0');
  if (pread(STDOUT_FILENO, out.data(), out.size(), 0) != ssize_t(out.size())) abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string json = written(input);
  if (!all_valid(json)) abort();
  std::string bytes;
  std::vector<size_t> escaped_at;
  if (!decode(json, &bytes, &escaped_at) || bytes != input) abort();
  for (size_t p : escaped_at)
    if (valid_at(input, p) != 0) abort();  // a valid sequence was escaped
  return 0;
}
