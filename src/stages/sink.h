// Where the reading engine's results go: the classes of identical files
// and the files that failed, handed over bucket by bucket from the reading
// threads.
#pragma once

#include <cstdint>

// Where the results go; called from the reading threads, each call about
// members of one bucket only.
struct engine_sink {
  // A class of two or more identical members, record indices in record order.
  void (*on_class)(const uint32_t* records, uint32_t count);
  // A member that could not be opened or read, with the errno.
  void (*on_failure)(uint32_t record, int error);
  // A bucket memory ran out for: its results so far are incomplete.
  void (*on_unsettled)(const uint32_t* records, uint32_t count);
};
