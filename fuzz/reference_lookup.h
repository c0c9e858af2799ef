// An independent model of the size lookup for the fuzz targets: the
// directory part of a path is everything up to its last '/', "./" when
// there is none; among the directory's entries that stat() says are regular
// files, the name equal byte for byte wins, else the first equal ignoring
// ASCII case in readdir order.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

inline bool reference_size(const std::string& path, uint64_t* size) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "./" : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  auto lower = [](std::string s) {
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
  };
  bool found_exact = false, found_folded = false;
  uint64_t exact = 0, folded = 0;
  while (dirent* e = readdir(d)) {
    std::string entry = e->d_name;
    bool is_exact = entry == name;
    if (!is_exact && (found_folded || lower(entry) != lower(name))) continue;
    struct stat st;
    if (stat((dir + entry).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (is_exact) {
      found_exact = true;
      exact = uint64_t(st.st_size);
    } else {
      found_folded = true;
      folded = uint64_t(st.st_size);
    }
  }
  closedir(d);
  if (found_exact) *size = exact;
  if (!found_exact && found_folded) *size = folded;
  return found_exact || found_folded;
}
