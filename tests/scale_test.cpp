// Sizes and counts beyond the original's limits, on the built binary:
// sparse files above 4 GiB, and more than 4,194,304 records. These take
// tens of seconds and some GiB of disk in TMP (label "scale").

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fixture.h"

namespace {

class Scale : public ::testing::Test {
 protected:
  scratch_dir tmp, tree;
  std::string sparse(const std::string& name, off_t size) {
    std::string path = tree.at(name);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(ftruncate(fd, size), 0);
    close(fd);
    return path;
  }
  run_result run(const std::vector<std::string>& args, const std::string& input) {
    return run_sorv(args, input, tmp.path);
  }
};

// 5 GiB and 1 GiB agree in their low 32 bits: only the whole 64-bit size
// tells them apart, so the 1 GiB file must never be opened.
TEST_F(Scale, SparseFilesAbove4GiB) {
  const off_t gib = off_t(1) << 30;
  std::string big1 = sparse("big1", 5 * gib), big2 = sparse("big2", 5 * gib), small = sparse("small", gib);
  std::string list = big1 + "\n" + small + "\n" + big2 + "\n";
  run_result quiet = run({}, list);
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "---\n\t" + big1 + "\n\t" + big2 + "\n---\n");
  EXPECT_EQ(quiet.err, "");

  run_result loud = run({"-v"}, list);
  EXPECT_EQ(loud.status, 0);
  EXPECT_EQ(loud.out, quiet.out);
  EXPECT_EQ(loud.err, "<" + big1 + "> siz 5368709120\n<" + small + "> siz 1073741824\n<" + big2 +
                          "> siz 5368709120\n" + " 423114947 " + big1 + "\n" + " 423114947 " + big2 +
                          "\ncomparing " + big1 + " / " + big2 + " ... identical\n");
}

// A list longer than 2^22 lines: every record is stored and read back, so
// every line shows in the report, in list order.
TEST_F(Scale, MoreThan4194304Records) {
  std::string a = tree.at("a"), b = tree.at("b"), c = tree.at("c"), d = tree.at("d");
  write_file(a, "same\n");
  write_file(b, "same\n");
  write_file(c, "c\n");
  write_file(d, "dd\n");
  const size_t lines = 4194304 + 3;
  const std::string names[4] = {a, b, c, d};
  std::string input, group_ab, group_c, group_d;
  for (size_t i = 0; i < lines; i++) {
    const std::string& p = names[i % 4];
    input += p + "\n";
    (i % 4 < 2 ? group_ab : i % 4 == 2 ? group_c : group_d) += "\t" + p + "\n";
  }
  run_result r = run({}, input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out == "---\n" + group_ab + "---\n" + group_c + "---\n" + group_d + "---\n")
      << "report of " << r.out.size() << " bytes differs";
  EXPECT_TRUE(entries_starting(tmp.path, "srv").empty());
}

}  // namespace
