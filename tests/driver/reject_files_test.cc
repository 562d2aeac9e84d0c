#include "driver/report/reject_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "temp_tree_util.h"

namespace vantrel::driver {
namespace {

using testing::readFile;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempTree;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(RejectFilesTest, RejectLocation) {
  const std::pair<std::string, std::string> cases[] = {
      {"/root/cases/t/x.test", "/root/rejects"},
      {"/root/cases/alpha/t/x.test", "/root/rejects/alpha"},
      {"/root/cases/a/b/t/x.test", "/root/rejects/a/b"},
  };
  for (const auto& [test, dir] : cases) {
    auto got = rejectDirectory("/root", test);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, dir);
  }
  auto outside = rejectDirectory("/root", "/elsewhere/t/x.test");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), "cannot make \"/elsewhere\" relative to \"/root/cases\"");
  EXPECT_FALSE(rejectDirectory("/root", "/root/casesx/t/x.test"));

  EXPECT_EQ(rejectFileName("/r/cases/t/x.test"), "x.reject");
  EXPECT_EQ(rejectFileName("/r/cases/t/x.y.test"), "x.y.reject");
}

TEST(RejectFilesTest, DirectoriesAreMadeButNeverThroughALink) {
  TempTree t;
  const std::string deep = t.at("rejects/a/b");
  ASSERT_TRUE(makeRejectDirectory(t.path(), deep));
  struct stat st;
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(makeRejectDirectory(t.path(), deep));  // already there

  // A planted link, at the top or further down, is refused and nothing is
  // created where it points.
  struct Case {
    std::string link;  // relative to the tree
    std::string dir;   // the reject directory asked for, relative to the tree
  };
  const Case cases[] = {{"rejects", "rejects/x"}, {"rejects/a/c", "rejects/a/c/d"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    TempTree tree;
    const std::string elsewhere = tree.mkdir("elsewhere");
    if (c.link != "rejects") tree.mkdir("rejects/a");
    tree.symlink(elsewhere, c.link);
    base::Status st = makeRejectDirectory(tree.path(), tree.at(c.dir));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "refusing to write rejects through the symbolic link " + tree.at(c.link));
    EXPECT_THAT(entries(elsewhere), ElementsAre());
  }

  // A file in the way is an error naming it.
  TempTree withFile;
  withFile.write("rejects/a", "x");
  base::Status blocked = makeRejectDirectory(withFile.path(), withFile.at("rejects/a/b"));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "mkdir " + withFile.at("rejects/a") + ": not a directory");
}

TEST(RejectFilesTest, SavesAndReplacesWithoutLeavingTemporaryFiles) {
  TempTree t;
  const std::string output = t.write("out/case-output.tmp", std::string("line\0\r\n\xff", 8));
  const std::string reject = t.write("rejects/x.reject", "an older reject\n");
  ASSERT_TRUE(saveReject(output, reject));
  EXPECT_EQ(readFile(reject), std::string("line\0\r\n\xff", 8));
  struct stat st;
  ASSERT_EQ(::stat(reject.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_THAT(entries(t.at("rejects")), ElementsAre("x.reject"));

  // A second save of new output replaces the first.
  t.write("out/case-output.tmp", "second\n");
  ASSERT_TRUE(saveReject(output, reject));
  EXPECT_EQ(readFile(reject), "second\n");
  EXPECT_THAT(entries(t.at("rejects")), ElementsAre("x.reject"));
}

TEST(RejectFilesTest, FailuresLeaveThePreviousStateAndNoTemporaryFile) {
  TempTree t;
  const std::string output = t.write("case-output.tmp", "new\n");

  // The output is missing: nothing is created.
  auto st = saveReject(t.at("missing.tmp"), t.at("rejects/x.reject"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("missing.tmp: no such file or directory"));

  // The reject directory is missing: the temporary file cannot be made.
  st = saveReject(output, t.at("nowhere/x.reject"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "createtemp " + t.at("nowhere/.reject-*") + ": no such file or directory");

  // The rename fails (a non-empty directory is in the way): the temporary
  // file is removed again and the directory stays as it was.
  t.write("rejects/x.reject/keep", "k");
  st = saveReject(output, t.at("rejects/x.reject"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("rename "));
  EXPECT_THAT(entries(t.at("rejects")), ElementsAre("x.reject"));
  EXPECT_EQ(readFile(t.at("rejects/x.reject/keep")), "k");
}

}  // namespace
}  // namespace vantrel::driver
