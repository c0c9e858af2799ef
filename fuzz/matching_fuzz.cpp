// Both matching engines on small random trees and lists drawn from the
// input: they must set the same links and write the same lines, and every
// link must join two files whose bytes are equal, checked here by a plain
// comparison of the whole files.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/settings.h"
#include "content/split.h"
#include "engine/engine.h"
#include "fixture_tree.h"
#include "groups/matching.h"
#include "listfile/list_file.h"
#include "listfile/make_list.h"

namespace {

struct input_bytes {
  const uint8_t* p;
  size_t n;
  uint8_t next() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
};

std::string slurp(const std::string& path) {
  std::string s;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return "<unreadable>";
  char buf[8192];
  size_t k;
  while ((k = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, k);
  fclose(f);
  return s;
}

// Runs one engine with standard error captured in a file.
std::string run_engine(int engine, std::vector<int>* twins) {
  fflush(stderr);
  int saved = dup(2);
  int fd = open("err.txt", O_RDWR | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 2);
  match_engine = engine;
  if (find_duplicates() != 1) abort();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  close(fd);
  twins->clear();
  for (uint32_t n = 0; n < node_count; n++) twins->push_back(node_list[n].twin != NO_NODE ? int(node_list[n].twin) : -1);
  return slurp("err.txt");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  enter_fixture_tree();
  mkdir("m", 0755);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input_bytes in{data, size};
  // Sizes around the reading engine's block edges; a few bases each.
  static const size_t sizes[] = {0, 1, 2, 4095, 4096, 4097, 16384, 16385, 20000, 90000};
  int file_count = 2 + in.next() % 12;
  std::vector<std::string> bases;
  for (int i = 0; i < 3; i++) {
    std::string b(sizes[in.next() % 10], '\0');
    uint32_t x = in.next() * 2654435761u + 1;
    for (char& c : b) c = char((x = x * 1103515245u + 12345u) >> 24);
    bases.push_back(b);
  }
  std::vector<std::string> files;
  for (int i = 0; i < file_count; i++) {
    std::string contents = bases[in.next() % 3];
    int changes = in.next() % 3;
    for (int k = 0; k < changes && !contents.empty(); k++) {
      size_t at = (size_t(in.next()) << 8 | in.next()) % contents.size();
      if (in.next() & 1) at = contents.size() - 1 - at % 8;  // near the end
      contents[at] = char(contents[at] ^ (1 + in.next() % 255));
    }
    std::string path = "m/f" + std::to_string(i);
    fixture_write(path, contents);
    files.push_back(path);
  }
  // A hard link gives -p a file under two names; the mode byte lists
  // zero-separated (-0), one name per file (-p), no empty files (-n).
  if (link(files[0].c_str(), "m/h") == 0) files.push_back("m/h");
  uint8_t mode = in.next();
  null_separated = mode & 1;
  one_name = (mode >> 1) & 1;
  skip_empty = (mode >> 2) & 1;
  std::string list;
  int lines = 1 + in.next() % 20;
  for (int i = 0; i < lines; i++) list += files[in.next() % files.size()] + (null_separated ? '\0' : '\n');
  int fd = memfd_create("file-list", 0);
  if (fd < 0 || write(fd, list.data(), list.size()) != ssize_t(list.size()) || lseek(fd, 0, SEEK_SET) != 0) abort();
  if (make_list(fd) != 1) abort();
  close(fd);
  null_separated = one_name = skip_empty = 0;

  // After the listing: files may vanish or become a FIFO (which cannot be
  // opened as a regular file), one may change or change its length.
  for (int k = in.next() % 3; k > 0; k--) {
    std::string gone = files[in.next() % files.size()];
    unlink(gone.c_str());
    if (in.next() & 1) mkfifo(gone.c_str(), 0600);
  }
  int after = in.next() % 4;
  std::string victim = files[in.next() % files.size()];
  struct stat st;
  if (stat(victim.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) after = 0;  // a FIFO would block the reads here
  if (after == 1) unlink(victim.c_str());
  if (after == 2) fixture_write(victim, slurp(victim) + "+");
  if (after == 3) {
    std::string s = slurp(victim);
    if (!s.empty()) s[s.size() / 2] = char(s[s.size() / 2] ^ 1);
    fixture_write(victim, s);
  }
  uint8_t tune = in.next();
  set_engine_memory_budget(tune & 1 ? 1 : 0);  // 1: no lockstep at all, every set streams
  set_hash_mask(tune & 2 ? 0 : ~0ull);
  set_engine_threads(tune & 4 ? 3 : 1);
  set_engine_descriptors(tune & 8 ? 1 : 0);

  std::vector<int> literal, reading;
  std::string literal_err = run_engine(MATCH_LITERAL, &literal);
  std::string reading_err = run_engine(MATCH_READING, &reading);
  // A file whose length changed since the listing differs from everything
  // for the engine; the literal scan may still link two names of it.
  for (size_t i = 0; i < literal.size(); i++) {
    list_record r;
    struct stat now;
    if (read_record(uint32_t(i), &r) == nullptr) abort();
    if (stat(r.name, &now) != 0 || !S_ISREG(now.st_mode) || uint64_t(now.st_size) == record_size(r)) continue;
    if (reading[i] != -1) abort();
    literal[i] = -1;
  }
  if (literal != reading || literal_err != reading_err) abort();
  for (size_t i = 0; i < reading.size(); i++) {
    if (reading[i] < 0) continue;
    list_record a, b;
    if (read_record(uint32_t(i), &a) == nullptr || read_record(uint32_t(reading[i]), &b) == nullptr) abort();
    if (reading[i] <= int(i) || slurp(a.name) != slurp(b.name) || slurp(a.name) == "<unreadable>") abort();
  }
  close_list();
  for (const std::string& f : files) unlink(f.c_str());
  return 0;
}
