// The walk alone, timed from outside: walks the paths as `sorv PATH...`
// does and prints how many files it visited and their bytes, so that a
// timing tool sees the walk without the rest of the run.
//
//   walk_bench [-t THREADS] PATH...   (-t 1: the walking thread alone)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/settings.h"
#include "walk/walk.h"

namespace {

unsigned long long files = 0, bytes = 0;

int count(const char*, size_t, const struct stat& st) {
  files++;
  bytes += (unsigned long long)st.st_size;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 2 && strcmp(argv[1], "-t") == 0) {
    set_walk_threads(atoi(argv[2]));
    first = 3;
  }
  if (first < argc && strcmp(argv[first], "-x") == 0) {
    one_file_system = 1;
    first++;
  }
  walk_paths(argv + first, argc - first, count);
  printf("%llu files, %llu bytes\n", files, bytes);
  return 0;
}
