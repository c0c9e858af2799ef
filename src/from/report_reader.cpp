#include "from/report_reader.h"

#include <cstring>

#include "from/report_input.h"
#include "from/report_json.h"
#include "listfile/list_file.h"

namespace {

// A zero byte this early marks -0: its first name ends within 504 bytes,
// and a JSON document holds none.
constexpr size_t STYLE_WINDOW = 4096;

char name[MAX_PATH_LEN + 1];

// The -0 report: the bytes up to each zero byte are a name, copied out
// (a name may span two of the input's pieces); an empty one ends the
// group, or is passed over where no group is open.
int read_null_separated(const report_sink& sink) {
  size_t len = 0;
  uint64_t name_start = 0;
  int group_open = 0;
  for (;;) {
    size_t have;
    const unsigned char* p = input_ahead(1, &have);
    if (have == 0) break;
    const void* zero = memchr(p, 0, have);
    size_t take = zero != nullptr ? size_t(static_cast<const unsigned char*>(zero) - p) : have;
    if (len == 0) name_start = input_place().offset;
    if (take > MAX_PATH_LEN - len) {
      input_fail_at_byte(name_start, "a name of more than 503 bytes");
      return 0;
    }
    memcpy(name + len, p, take);
    len += take;
    input_skip(zero != nullptr ? take + 1 : take);
    if (zero == nullptr) continue;
    if (len > 0) {
      name[len] = '\0';
      if (!sink.member(sink.context, name, len)) return -1;
      group_open = 1;
      len = 0;
    } else if (group_open) {
      if (!sink.group_end(sink.context)) return -1;
      group_open = 0;
    }
  }
  if (input_failed()) return 0;
  if (len > 0)
    input_fail_at_byte(input_place().offset, "the last name has no end");
  else if (group_open)
    input_fail_at_byte(input_place().offset, "the last group has no end");
  return input_failed() ? 0 : 1;
}

}  // namespace

int read_report(int fd, const report_sink& sink, report_info* info, char* where, size_t where_size) {
  input_start(fd, where, where_size);
  info->style = REPORT_NULL_SEPARATED;
  info->keep_rule = -1;
  size_t have;
  const unsigned char* start = input_ahead(STYLE_WINDOW, &have);
  if (input_failed()) return 0;
  // No byte at all is what -0 writes when there is no group.
  if (have == 0) return 1;
  if (memchr(start, 0, have < STYLE_WINDOW ? have : STYLE_WINDOW) != nullptr) return read_null_separated(sink);
  info->style = REPORT_JSON;
  return read_json_report(sink, info);
}
