// Progress counts: advanced by the stages as they work (from any thread),
// read by whatever shows the run's progress.
#pragma once

#include <atomic>
#include <cstdint>

struct progress_counts {
  std::atomic<uint64_t> paths_listed{0};     // records in the list file
  std::atomic<uint64_t> candidates{0};       // files that share their size with another
  std::atomic<uint64_t> candidates_done{0};  // of those, settled
  std::atomic<uint64_t> bytes_total{0};      // bytes of all candidates
  std::atomic<uint64_t> bytes_done{0};       // bytes read or ruled out so far
};

extern progress_counts progress;
