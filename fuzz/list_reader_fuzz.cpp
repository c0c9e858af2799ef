// The file-list reader against arbitrary standard input. The records must
// be exactly the lines, in order, of at most 503 bytes (a "\r" before the
// "\n" is part of the line end; a zero byte ends the path) that name a
// listed regular file, each with that file's size. So no longer line ever
// yields a record, and there are never more records than lines. The first
// byte chooses the reading: bit 0 zero-separated names (-0), bit 1 one
// name per file (-p), bit 2 no empty files (-n).
// Each input is then run again with one fault injected: the k-th
// allocation, read of the input, write or read of the list file fails,
// kind and k chosen from the input's hash among the calls the clean run
// made. That run must either give the right records or report the fault
// (make_list fails with its line, or a shortfall is said).
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <algorithm>
#include <utility>

#include "base/settings.h"
#include "base/shortfall.h"
#include "faults.h"
#include "fixture_tree.h"
#include "listfile/list_file.h"
#include "listfile/make_list.h"
#include "reference_lookup.h"

namespace {

struct expected_record {
  std::string path;
  uint64_t size;
};

// 1 when `path` is a file already met under -p (and now remembered).
bool met_before(const std::string& path, std::vector<std::pair<dev_t, ino_t>>& seen) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  std::pair<dev_t, ino_t> id(st.st_dev, st.st_ino);
  if (std::find(seen.begin(), seen.end(), id) != seen.end()) return true;
  seen.push_back(id);
  return false;
}

std::vector<expected_record> expected_records(const std::string& input, size_t* lines) {
  std::vector<expected_record> out;
  std::vector<std::pair<dev_t, ino_t>> seen;
  const char end_byte = null_separated ? '\0' : '\n';
  *lines = 0;
  size_t start = 0;
  while (start < input.size()) {
    size_t nl = input.find(end_byte, start);
    size_t end = nl == std::string::npos ? input.size() : nl;
    std::string line = input.substr(start, end - start);
    if (!null_separated && nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    ++*lines;
    start = nl == std::string::npos ? input.size() : nl + 1;
    if (line.size() > MAX_PATH_LEN) continue;
    std::string path = line.substr(0, line.find('\0'));
    uint64_t size;
    if (!reference_size(path, &size)) continue;
    if (skip_empty && size == 0) continue;
    if (one_name && met_before(path, seen)) continue;
    out.push_back({path, size});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  enter_fixture_tree();
  return 0;
}

namespace {

// Builds the list from `input` and checks it under `plan`, armed only
// around the calls of the code under test (for a fault in the list file's
// reads, only while the records are read back; a plan without a fault
// counts the calls of both). Aborts on a wrong result that was not
// reported, and on a report without a fault.
void run_list_reader(const std::string& input, fault_plan* plan) {
  int fd = memfd_create("file-list", 0);
  if (fd < 0 || write(fd, input.data(), input.size()) != ssize_t(input.size()) || lseek(fd, 0, SEEK_SET) != 0)
    abort();
  clear_shortfall();
  // The "path too long" and fault lines go nowhere; the fuzzer's own reports stay.
  int saved = dup(2), null = open("/dev/null", O_WRONLY);
  dup2(null, 2);
  if (plan->kind != FAULT_RECORD_READ) armed_plan = plan;
  int made = make_list(fd);
  armed_plan = nullptr;
  close(fd);
  bool reported = made != 1 || run_is_short();
  bool faulty = plan->fired;
  if (made != 1 && !faulty) abort();

  size_t lines = 0;
  std::vector<expected_record> want = expected_records(input, &lines);
  uint32_t count = list_record_count();
  bool right = made == 1 && count <= lines && count == want.size();
  if (plan->kind == FAULT_RECORD_READ || plan->kind == FAULT_NONE) armed_plan = plan;
  for (uint32_t i = 0; right && i < count; i++) {
    list_record r;
    right = read_record(i, &r) != nullptr && strnlen(r.name, NAME_SIZE) <= MAX_PATH_LEN &&
            want[i].path == r.name && want[i].size == record_size(r);
  }
  armed_plan = nullptr;
  faulty = plan->fired;
  reported = reported || run_is_short();
  dup2(saved, 2);
  close(saved);
  close(null);
  close_list();
  // Lines over 503 bytes are a shortfall of their own.
  bool long_line = false;
  const char end_byte = null_separated ? '\0' : '\n';
  for (size_t start = 0, nl; start < input.size() && !long_line; start = nl + 1) {
    nl = input.find(end_byte, start);
    if (nl == std::string::npos) nl = input.size();
    bool cr = !null_separated && nl < input.size() && nl > start && input[nl - 1] == '\r';
    size_t len = nl - start - (cr ? 1 : 0);
    long_line = len > MAX_PATH_LEN;
  }
  if (!faulty && (!right || reported != long_line)) abort();
  if (faulty && !right && !reported) abort();
}

uint64_t input_hash(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h ^ (h >> 31);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  null_separated = data[0] & 1;
  one_name = (data[0] >> 1) & 1;
  skip_empty = (data[0] >> 2) & 1;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  fault_plan clean;
  run_list_reader(input, &clean);
  uint64_t h = input_hash(input);
  fault_plan faulty;
  faulty.kind = fault_kind(1 + h % (FAULT_KINDS - 1));
  long made = clean.calls[faulty.kind];
  faulty.fail_at = long((h >> 8) % uint64_t(made + 1));  // made: no call fails
  run_list_reader(input, &faulty);
  return 0;
}
