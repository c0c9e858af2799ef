// The size lookup against arbitrary paths: its answer is always that of an
// independent open of the path, and a lookup in the small tree never fails.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sizes/size_lookup.h"
#include "fixture_tree.h"
#include "listfile/list_file.h"
#include "reference_lookup.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  enter_fixture_tree();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Paths as the list reader hands them over: at most 503 bytes, ending at
  // the first zero byte. Several per input.
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    std::string path = all.substr(start, std::min<size_t>(end - start, MAX_PATH_LEN));
    path = path.substr(0, path.find('\0'));
    uint64_t got = 0, want = 0;
    int found = get_file_size(path.c_str(), &got);
    bool expected = reference_size(path, &want);
    if (found < 0 || found != (expected ? 1 : 0)) abort();
    if (found && got != want) abort();
    start = end + 1;
  }
  return 0;
}
