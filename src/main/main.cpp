// sorv: reads a list of paths on standard input, or walks the paths it is
// given, and reports every group of files whose contents are byte-for-byte
// identical.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "base/settings.h"
#include "base/shortfall.h"
#include "groups/matching.h"
#include "groups/report.h"
#include "listfile/list_file.h"
#include "listfile/make_list.h"
#include "main/options.h"
#include "status/status_line.h"

namespace {

// Deletes the list file, then lets the signal end the process as it would
// have without a handler.
void on_fatal_signal(int sig) {
  remove_list_file_now();
  signal(sig, SIG_DFL);
  raise(sig);
}

void install_signal_handlers() {
  // A closed output pipe is reported by write() as EPIPE instead, and a
  // file-size limit as EFBIG, so that both end in their error lines.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_fatal_signal;
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sigaddset(&sa.sa_mask, SIGHUP);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
}

// At a terminal, says where the list is read from: a run that waits
// there for input would otherwise look like a hang.
void hint_at_terminal_input() {
  if (path_operand_count() == 0 && isatty(STDIN_FILENO) && isatty(STDERR_FILENO))
    fputs("reading the file list from standard input, one path a line; end it with Ctrl-D\n", stderr);
}

// Builds the list from the path operands, or else from standard input.
int build_list() {
  if (path_operand_count() > 0) return make_list_of_paths(path_operands(), path_operand_count());
  return make_list(STDIN_FILENO);
}

int write_report() {
  if (summary_only) return report_summary();
  return vertical ? report_vertical() : report_inline();
}

// Ends a run whose standard output failed: quietly for a closed pipe.
int output_failed() {
  if (out_error() != EPIPE) fputs("cannot write report\n", stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  install_signal_handlers();
  int action = examine_arguments(argc, argv);
  if (action == SHOW_USAGE) return write_usage() ? 0 : output_failed();
  if (action == SHOW_HELP) return write_help() ? 0 : output_failed();
  hint_at_terminal_input();
  if (!verbose) start_status_line(PHASE_LISTING, path_operand_count() == 0 && isatty(STDIN_FILENO));
  if (!build_list()) {
    stop_status_line();
    fputs("failed to make file list\n", stderr);
    return 1;
  }
  set_status_phase(PHASE_MATCHING);
  int matched = find_duplicates();
  stop_status_line();
  int written = matched && write_report();
  if (matched && name_failures) report_failures();
  close_list();
  if (!matched) {
    fputs("not enough memory to match the files\n", stderr);
    return 1;
  }
  if (!written) return output_failed();
  return run_is_short() ? 1 : 0;
}
