// A run of sorv with an action that stops before each member's checks, so
// that a test can change files between the comparison and the action, or
// send a signal while the actions run. Test builds of sorv write
// "KEPT\tMEMBER\n" to the FIFO named by SORV_TEST_PAUSE before each
// member and wait until it is opened for writing and closed. Given another
// variable, the run stops where that one says (SORV_TEST_PAUSE_ASIDE:
// around --remove's rename aside, actions/steps.h); given "", nowhere.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/fixture.h"

struct paused_run {
  scratch_dir files;  // the FIFO, the list given on standard input, the outputs
  pid_t pid = -1;
  int wait_status = 0;
  bool ended = false;
  bool pauses = true;  // a pause variable was given

  // Starts sorv with `args`, the list `input` on standard input, TMP `tmp`,
  // and the FIFO named by the environment variable `pause`.
  paused_run(const std::vector<std::string>& args, const std::string& input, const std::string& tmp,
             const std::string& pause = "SORV_TEST_PAUSE");
  ~paused_run();
  paused_run(const paused_run&) = delete;
  paused_run& operator=(const paused_run&) = delete;

  // Waits until sorv stops and sets *kept and *member to the two names it
  // wrote; false once sorv has ended (or after 30 s, a test failure).
  bool next(std::string* kept, std::string* member);
  // Lets the stopped run go on.
  void release();
  // Lets every later member go through, waits for the end and returns
  // what sorv wrote and how it ended.
  run_result finish();
};
