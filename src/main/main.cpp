// sorv: reads a list of paths on standard input, or walks the paths it is
// given, and reports every group of files whose contents are byte-for-byte
// identical.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "actions/actions.h"
#include "actions/fresh_name.h"
#include "base/descriptors.h"
#include "base/settings.h"
#include "base/shortfall.h"
#include "base/trace.h"
#include "cache/store.h"
#include "cached/cached_bucket.h"
#include "from/from_report.h"
#include "groups/arranged.h"
#include "groups/json_report.h"
#include "groups/matching.h"
#include "groups/report.h"
#include "groups/report_out.h"
#include "listfile/list_file.h"
#include "listfile/make_list.h"
#include "main/options.h"
#include "status/status_line.h"

namespace {

// Puts back a name an action was changing, deletes the list file, then
// lets the signal end the process as it would have without a handler.
// Runs on whichever thread took the signal, with every signal blocked;
// only async-signal-safe calls.
void on_fatal_signal(int sig) {
  int saved_errno = errno;
  undo_fresh_name_now();
  remove_list_file_now();
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);  // delivered, with the default action, once the handler returns
  errno = saved_errno;
}

// Every signal whose default action ends the process, but SIGPIPE and
// SIGXFSZ, which are ignored: a closed output pipe is reported by write()
// as EPIPE instead, and a file-size limit as EFBIG, so that both end in
// their error lines. A signal ignored when the program starts (nohup, a
// background job) stays ignored.
void install_signal_handlers() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  static const int ending[] = {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,    SIGTRAP, SIGABRT, SIGBUS,
                               SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2,   SIGALRM, SIGTERM, SIGSTKFLT,
                               SIGXCPU, SIGVTALRM, SIGPROF, SIGIO,     SIGPWR,  SIGSYS};
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_fatal_signal;
  sigfillset(&sa.sa_mask);
  auto install = [&sa](int sig) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) sigaction(sig, &sa, nullptr);
  };
  for (int sig : ending) install(sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++) install(sig);
}

// A standard descriptor that is closed at start is opened on /dev/null,
// so that no file of the program (the list file above all) takes its
// number and gets the report or the error lines written into it. Returns
// the closed ones as bits (1 << fd), or -1 when one cannot be opened.
int open_standard_descriptors() {
  int closed = 0;
  for (int fd = 0; fd <= 2; fd++) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = open("/dev/null", O_RDWR);
    if (got != fd) return -1;
    closed |= 1 << fd;
  }
  return closed;
}

// Descriptors the run needs at once: the list file and the two files of
// a comparison (a walk of operands needs the list file and a directory).
// An action holds the list file, the kept file and the member, and the
// directory of each; under -m one more watches the free space.
constexpr int DESCRIPTORS_NEEDED = 3;
// A report read back holds its own file and the list file while each of
// its names is looked up, a folder at a time with the next one opened.
constexpr int DESCRIPTORS_FOR_REPORT = 4;
constexpr int DESCRIPTORS_FOR_ACTIONS = 5;
constexpr int DESCRIPTORS_MOST = DESCRIPTORS_FOR_ACTIONS + 1;

// Raises the open-file limit as far as allowed, then checks that the
// descriptors the run needs are free besides those already open; says so
// when they are not.
int enough_descriptors() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  const int needed = action == ACTION_NONE ? (from_report != nullptr ? DESCRIPTORS_FOR_REPORT : DESCRIPTORS_NEEDED)
                     : summary_only && !dry_run ? DESCRIPTORS_MOST
                                                : DESCRIPTORS_FOR_ACTIONS;
  int probe[DESCRIPTORS_MOST];
  int free_count = 0;
  while (free_count < needed && (probe[free_count] = dup(STDERR_FILENO)) >= 0) free_count++;
  for (int i = 0; i < free_count; i++) close(probe[i]);
  if (free_count == needed) return 1;
  fprintf(stderr, "too few file descriptors: %d needed, %d free\n", needed, free_count);
  return 0;
}

// A reader of the -v trace that has gone: the run ends as for a closed
// report pipe, with nothing more written.
[[noreturn]] void end_quietly() {
  close_list();
  _exit(1);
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

// The descriptors the reading must still have once the cache's database
// and its journal files are open: what it cannot do without, and one
// spare that keeps its reading as without the cache.
constexpr uint64_t DESCRIPTORS_BESIDE_CACHE = 3;

// Opens the cache of --cache; 1 when it is in use. Under a low open-file
// limit it is left, said in its one line, so that the reading keeps the
// descriptors it needs.
int open_cache() {
  if (!store_open(cache_file)) return 0;
  // The run holds few descriptors yet: the first thousand numbers tell.
  if (free_descriptors(open_file_limit(), 1024) >= DESCRIPTORS_BESIDE_CACHE) return 1;
  store_give_up("too few file descriptors");
  return 0;
}

// With an action the account of the actions takes the report's place.
int write_report() {
  if (action != ACTION_NONE) return run_actions();
  if (summary_only) return report_summary();
  if (vertical == STYLE_JSON) return report_json();
  return vertical == STYLE_VERTICAL ? report_vertical() : report_inline();
}

// Ends a run whose standard output failed: quietly for a closed pipe.
int output_failed() {
  if (out_error() != EPIPE) fputs("cannot write report\n", stderr);
  return 1;
}

// A run on a report read back: its groups, then the report or the
// actions, as after matching.
int run_from_report() {
  list_keeps_places = 1;
  int loaded = load_report(from_report);
  stop_status_line();
  if (loaded == LOAD_LIST_FAILED) {
    // As a list that cannot be made: the list file stays for the user.
    keep_list_file();
    fputs("failed to make file list\n", stderr);
    return 1;
  }
  int written = loaded == 1 && write_report();
  release_arranged();
  close_list();
  if (loaded != 1) return 1;
  if (!written) return output_failed();
  return run_is_short() ? 1 : 0;
}

// Whether the run can go on with the standard descriptors found closed
// at start; says why not.
int standard_streams_usable(int closed, int reads_input) {
  if (closed < 0) {
    fputs("cannot open /dev/null\n", stderr);
    return 0;
  }
  if (closed & (1 << STDOUT_FILENO)) {
    fputs("cannot write report\n", stderr);
    return 0;
  }
  if (reads_input && (closed & (1 << STDIN_FILENO))) {
    fputs("cannot read file list\nfailed to make file list\n", stderr);
    return 0;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int closed = open_standard_descriptors();
  install_signal_handlers();
  set_trace_closed_action(end_quietly);
  int asked = examine_arguments(argc, argv);
  if (asked == USAGE_ERROR) return 1;
  int reads_input = asked == RUN_LIST && path_operand_count() == 0 && (from_report == nullptr || strcmp(from_report, "-") == 0);
  if (!standard_streams_usable(closed, reads_input)) return 1;
  if (asked == SHOW_USAGE) return write_usage() ? 0 : output_failed();
  if (asked == SHOW_HELP) return write_help() ? 0 : output_failed();
  if (asked == SHOW_VERSION) return write_version() ? 0 : output_failed();
  if (!enough_descriptors()) return 1;
  if (from_report != nullptr) {
    if (!verbose) start_status_line(PHASE_LISTING, 0);
    return run_from_report();
  }
  hint_at_terminal_input();
  // What the actions check a name against, and what tells a reference
  // file or the file to keep, is learned as the name is listed.
  list_keeps_places = action != ACTION_NONE || reference_count > 0 || keep_rule != KEEP_FIRST;
  if (!verbose) start_status_line(PHASE_LISTING, reads_input && isatty(STDIN_FILENO));
  if (!build_list()) {
    stop_status_line();
    keep_list_file();
    fputs("failed to make file list\n", stderr);
    return 1;
  }
  set_status_phase(PHASE_MATCHING);
  // Under -v every pair is checked in the trace's order: nothing to keep.
  if (use_cache && !verbose) set_engine_cache(open_cache());
  int matched = find_duplicates();
  set_engine_cache(0);
  store_close();
  stop_status_line();
  if (matched && groups_need_arranging() && !arrange_chains()) matched = 0;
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
