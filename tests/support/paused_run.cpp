/*
 * Runs sorv in a child process and steps it through its pauses over a single FIFO that serves both
 * directions. The constructor forks the run, `next` reads the line sorv writes when it stops, and
 * `release` opens the same FIFO for writing to let it go on, so the two calls must alternate.
 * Whichever method reaps the child sets `ended`, and the others check it or set it so that the
 * process is waited for just once.
 */
#include "support/paused_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Bounds each single call of `next` or `release`, not the whole run.
constexpr auto LONGEST_WAIT = std::chrono::seconds(30);

}  // namespace

paused_run::paused_run(const std::vector<std::string>& args, const std::string& input, const std::string& tmp,
                       const std::string& pause) {
  pauses = !pause.empty();
  std::string fifo = files.at("pause"), list = files.at("list");
  // The FIFO and the list must exist before the fork, since the child opens the list at once.
  if (mkfifo(fifo.c_str(), 0600) != 0) abort();
  write_file(list, input);
  const std::string out_path = files.at("out"), err_path = files.at("err");
  std::vector<std::string> env = {"TMP=" + tmp};
  if (!pause.empty()) env.push_back(pause + "=" + fifo);
  exec_plan plan;
  // Built before the fork, so that the child only has to make system calls.
  plan_exec(&plan, SORV_BINARY, args, env);
  pid = fork();
  if (pid == 0) {
    int in = open(list.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(SORV_BINARY, plan.argv.data(), plan.envp.data());
    _exit(127);
  }
}

paused_run::~paused_run() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (pid > 0 && !ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &wait_status, 0);
  }
}

bool paused_run::next(std::string* kept, std::string* member) {
  if (ended) return false;
  // Without O_NONBLOCK this open would block until a writer came, for ever if sorv ended without
  // pausing again.
  int fd = open(files.at("pause").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) abort();
  std::string line;
  auto start = std::chrono::steady_clock::now();
  bool whole = false;
  while (!whole) {
    if (std::chrono::steady_clock::now() - start > LONGEST_WAIT) {
      ADD_FAILURE() << "sorv neither stopped before a member nor ended within 30 s";
      break;
    }
    pollfd p = {fd, POLLIN, 0};
    // Before a writer first comes, Linux reports no event on the FIFO.
    if (poll(&p, 1, 20) == 0) {
      // No event within 20 ms: check whether the run ended, since then no writer will come.
      if (waitpid(pid, &wait_status, WNOHANG) == pid) ended = true;
      if (ended) break;
      continue;
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) line.append(buf, size_t(n));
    // A read of 0 bytes means the writer has closed the FIFO, so the line is complete; until then
    // it may arrive in pieces.
    whole = n == 0;
    if (n < 0 && errno != EAGAIN) break;
  }
  close(fd);
  if (!whole) return false;
  // A writer that closed without a word: sorv ended as it opened the FIFO.
  if (line.empty() && waitpid(pid, &wait_status, 0) == pid) {
    ended = true;
    return false;
  }
  // For "a\tb\n" the tab is at 1 and the size is 4, so the kept name is "a" and the member is the
  // 4 - 1 - 2 = 1 byte after the tab, "b".
  size_t tab = line.find('\t');
  if (tab == std::string::npos || line.empty() || line.back() != '\n') {
    ADD_FAILURE() << "unexpected pause line: " << line;
    return false;
  }
  *kept = line.substr(0, tab);
  *member = line.substr(tab + 1, line.size() - tab - 2);
  return true;
}

void paused_run::release() {
  auto start = std::chrono::steady_clock::now();
  // Succeeds once sorv waits with the FIFO open for reading.
  while (std::chrono::steady_clock::now() - start < LONGEST_WAIT) {
    // With O_NONBLOCK this fails at once (ENXIO) while nobody reads, so the loop can also notice a
    // run that has ended.
    int fd = open(files.at("pause").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      return;
    }
    if (waitpid(pid, &wait_status, WNOHANG) == pid) {
      ended = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ADD_FAILURE() << "sorv did not wait to go on within 30 s";
}

run_result paused_run::finish() {
  // A run without a pause variable skips `next`, whose 30 s limit would otherwise apply to it.
  std::string kept, member;
  while (pauses && next(&kept, &member)) release();
  // The outputs are read only after this wait, when sorv can write no more.
  if (!ended && waitpid(pid, &wait_status, 0) == pid) ended = true;
  run_result r;
  r.out = read_file(files.at("out"));
  r.err = read_file(files.at("err"));
  if (WIFEXITED(wait_status)) r.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) r.signal = WTERMSIG(wait_status);
  return r;
}
