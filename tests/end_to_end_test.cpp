// Runs the built binary on fixture trees and checks its exact output,
// error lines, exit status and what it leaves in TMP.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace {

const char* const USAGE = "sorv [options] < file-list\t-l - report in line\n\t-r - report in vertical\n";

class EndToEnd : public ::testing::Test {
 protected:
  scratch_dir tmp, tree;
  std::string a, b, c, x, e1, e2;
  void SetUp() override {
    a = file("a", "same contents\n");
    b = file("b", "same contents\n");
    c = file("c", "same contents\n");
    x = file("x", "diff contents\n");
    e1 = file("e1", "");
    e2 = file("e2", "");
  }
  std::string file(const std::string& name, const std::string& contents) {
    write_file(tree.at(name), contents);
    return tree.at(name);
  }
  run_result run(const std::vector<std::string>& args, const std::string& input) {
    return run_sorv(args, input, tmp.path);
  }
  std::vector<std::string> left_in_tmp() { return entries_starting(tmp.path, "srv"); }
};

TEST_F(EndToEnd, Options) {
  const std::string input = a + "\n" + x + "\n" + b + "\n";
  const std::string vertical_report = "---\n\t" + a + "\n\t" + b + "\n---\n";
  const std::string inline_report = a + " " + b + " \n";
  // Checksums as zlib.crc32 gives them for the two contents.
  const std::string verbose_err = "<" + a + "> siz 14\n<" + x + "> siz 14\n<" + b + "> siz 14\n" +
                                  "1459139709 " + a + "\n3891540915 " + x + "\n1459139709 " + b + "\n" +
                                  "comparing " + a + " / " + b + " ... identical\n";
  struct option_case {
    std::vector<std::string> args;
    std::string out, err;
  };
  const std::vector<option_case> cases = {
      {{}, vertical_report, ""},
      {{"-r"}, vertical_report, ""},
      {{"-l"}, inline_report, ""},
      {{"-l", "-r"}, vertical_report, ""},
      {{"-r", "-l"}, inline_report, ""},
      {{"-v"}, vertical_report, verbose_err},
      {{"-l", "-v", "-l"}, inline_report, verbose_err},
      {{"-?"}, USAGE, ""},
      {{"-v", "-?"}, USAGE, ""},
      {{"-l", "-?", "-x"}, USAGE, ""},
      {{"-x", "-v"}, vertical_report, ""},
      {{"-x", "-?"}, vertical_report, ""},
      {{"-rv"}, vertical_report, ""},
      {{"-R", "-l"}, vertical_report, ""},
      {{"--", "-l"}, vertical_report, ""},
      {{"-V"}, vertical_report, ""},
      {{"-h-"}, vertical_report, ""},
      {{"--help-"}, vertical_report, ""},
      {{"-0x", "-l"}, vertical_report, ""},
      {{"-x", "-0"}, vertical_report, ""},
      {{"-x", "-m"}, vertical_report, ""},
      {{"-"}, vertical_report, ""},
      {{"-l", "-", "-r"}, inline_report, ""},
      {{""}, vertical_report, ""},
      {{"", "-l"}, vertical_report, ""},
      {{"-l", "", ""}, inline_report, ""},
  };
  for (const option_case& oc : cases) {
    std::string shown;
    for (const std::string& s : oc.args) shown += "'" + s + "' ";
    SCOPED_TRACE(shown);
    run_result r = run(oc.args, input);
    EXPECT_EQ(r.out, oc.out);
    EXPECT_EQ(r.err, oc.err);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(left_in_tmp().empty());
  }
}

TEST_F(EndToEnd, UsageReadsNoInputAndMakesNoListFile) {
  run_options o;
  o.args = {"-?"};
  o.env = {"TMP=" + tmp.at("missing")};
  o.stdin_path = "/";  // reading it would fail
  run_result r = run_sorv(o);
  EXPECT_EQ(r.out, USAGE);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST_F(EndToEnd, WholeRunBothStyles) {
  // Groups in the order of their earliest members, members in list order;
  // missing lines, directories and unique files drop out.
  const std::string input = e1 + "\n" + a + "\n" + tree.at("missing") + "\n" + tree.path + "\n" + x + "\n" + b +
                            "\n" + e2 + "\n" + c + "\n";
  run_result r = run({}, input);
  EXPECT_EQ(r.out, "---\n\t" + e1 + "\n\t" + e2 + "\n---\n\t" + a + "\n\t" + b + "\n\t" + c + "\n---\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  r = run({"-l"}, input);
  EXPECT_EQ(r.out, e1 + " " + e2 + " \n" + a + " " + b + " " + c + " \n");
  EXPECT_TRUE(left_in_tmp().empty());
}

TEST_F(EndToEnd, RelativePathsAndBareNames) {
  run_options o;
  o.cwd = tree.path;
  o.env = {"TMP=" + tmp.path};
  o.input = "a\n./b\r\nx\n../" + tree.path.substr(tree.path.rfind('/') + 1) + "/c\n";
  o.args = {"-l"};
  run_result r = run_sorv(o);
  EXPECT_EQ(r.out, "a ./b ../" + tree.path.substr(tree.path.rfind('/') + 1) + "/c \n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(EndToEnd, EmptyListGivesNoOutput) {
  for (const char* style : {"-r", "-l"}) {
    run_result r = run({style}, "");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(EndToEnd, ListFileThatCannotBeCreated) {
  for (const std::string& dir : {tmp.at("missing"), a, tmp.path + "/" + std::string(498, 'l')}) {
    run_options o;
    o.input = a + "\n" + b + "\n";
    o.env = {"TMP=" + dir};
    run_result r = run_sorv(o);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "failed to create list file\nfailed to make file list\n");
    EXPECT_EQ(r.status, 1);
  }
}

TEST_F(EndToEnd, UnreadableInputFailsAndLeavesTheListFile) {
  run_options o;
  o.stdin_path = tree.path;  // a directory: read() fails
  o.env = {"TMP=" + tmp.path};
  run_result r = run_sorv(o);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "cannot read file list\nfailed to make file list\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(left_in_tmp().size(), 1u);
}

TEST_F(EndToEnd, OverlongLineIsReportedAndSkipped) {
  std::string line = std::string(600, 'z');
  run_result r = run({"-l"}, a + "\n" + line + "\n" + b + "\n");
  EXPECT_EQ(r.out, a + " " + b + " \n");
  EXPECT_EQ(r.err, "path too long: " + std::string(503, 'z') + "...\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(EndToEnd, ReportToFullDevice) {
  run_options o;
  o.input = a + "\n" + b + "\n";
  o.env = {"TMP=" + tmp.path};
  o.stdout_path = "/dev/full";
  run_result r = run_sorv(o);
  EXPECT_EQ(r.err, "cannot write report\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(left_in_tmp().empty());
}

TEST_F(EndToEnd, ReportIntoClosedPipeEndsQuietly) {
  run_options o;
  o.input = a + "\n" + b + "\n";
  o.env = {"TMP=" + tmp.path};
  o.close_stdout_after_bytes = 0;
  run_result r = run_sorv(o);
  EXPECT_EQ(r.signal, 0) << "killed by SIGPIPE";
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(left_in_tmp().empty());
}

TEST_F(EndToEnd, UsageIntoFullDevice) {
  run_options o;
  o.args = {"-?"};
  o.stdout_path = "/dev/full";
  run_result r = run_sorv(o);
  EXPECT_EQ(r.err, "cannot write report\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(EndToEnd, EachLineIsLookedUpAsItArrives) {
  live_run run({"-v"}, tmp.path);
  run.send(a + "\n");
  EXPECT_TRUE(run.wait_for("<" + a + "> siz 14\n")) << "first line not handled before the input ended";
  run.send(b + "\n");
  EXPECT_TRUE(run.wait_for("<" + b + "> siz 14\n"));
  int status = run.finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(left_in_tmp().empty());
}

TEST_F(EndToEnd, SignalsRemoveTheListFile) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    live_run run({"-v"}, tmp.path);
    run.send(a + "\n");
    ASSERT_TRUE(run.wait_for("siz 14\n"));
    EXPECT_EQ(left_in_tmp().size(), 1u);
    kill(run.pid, sig);
    int status = run.finish();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_TRUE(left_in_tmp().empty());
  }
}

}  // namespace
