// sorv: reads a list of paths on standard input and reports every group of
// files whose contents are byte-for-byte identical.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "groups/matching.h"
#include "groups/report.h"
#include "listfile/list_file.h"
#include "listfile/make_list.h"
#include "base/settings.h"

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

// Returns 1 when the arguments ask for the usage text. An argument that is
// not an option ends the examination silently.
int examine_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (strcmp(arg, "-?") == 0) return 1;
    if (strcmp(arg, "-r") == 0) vertical = 1;
    else if (strcmp(arg, "-l") == 0) vertical = 0;
    else if (strcmp(arg, "-v") == 0) verbose = 1;
    else break;
  }
  return 0;
}

// Ends a run whose standard output failed: quietly for a closed pipe.
int output_failed() {
  if (out_error() != EPIPE) fputs("cannot write report\n", stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  install_signal_handlers();
  if (examine_arguments(argc, argv)) {
    out_write("sorv [options] < file-list", 26);
    out_write("\t-l - report in line\n", 21);
    out_write("\t-r - report in vertical\n", 25);
    return out_flush() ? 0 : output_failed();
  }
  if (!make_list(STDIN_FILENO)) {
    fputs("failed to make file list\n", stderr);
    return 1;
  }
  int matched = find_duplicates();
  int written = matched && (vertical ? report_vertical() : report_inline());
  close_list();
  if (!matched) {
    fputs("not enough memory to match the files\n", stderr);
    return 1;
  }
  return written ? 0 : output_failed();
}
