// The read-once floor of the benchmark: reads every byte of the files named
// in a NUL-separated list into memory once (128 KiB reads, one thread) and
// prints the byte count. No exact duplicate finder can read less than the
// files whose size is shared.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: read_floor LIST\n");
    return 2;
  }
  FILE* list = fopen(argv[1], "rb");
  if (list == nullptr) return 1;
  static char buf[128 << 10];
  unsigned long long total = 0;
  std::string path;
  for (int c; (c = fgetc(list)) != EOF;) {
    if (c != 0) {
      path += char(c);
      continue;
    }
    int fd = open(path.c_str(), O_RDONLY);
    path.clear();
    if (fd < 0) continue;
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) total += (unsigned long long)n;
    close(fd);
  }
  fclose(list);
  printf("%llu\n", total);
  return 0;
}
