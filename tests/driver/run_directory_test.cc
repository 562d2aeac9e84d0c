#include "driver/files/run_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "temp_tree_util.h"

namespace vantrel::driver {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using testing::TempTree;

// A new run clears the directories of runs that ended without cleaning up
// (their owner file is there, unlocked), and nothing else: not a live run's,
// not one kept for triage, not one without an owner file, not a link, not
// another program's directory.
TEST(RunDirectoryTest, ANewRunClearsWhatEndedRunsLeft) {
  TempTree tree;
  tree.write("runs/vantrel-killed/.owner", "123\n");
  tree.write("runs/vantrel-killed/worker-1/data/ibdata1", "pages");
  tree.write("runs/vantrel-older/worker-1/console.log", "no owner file");
  tree.write("runs/other/.owner", "not ours");
  tree.write("elsewhere/.owner", "");
  tree.symlink(tree.at("elsewhere"), "runs/vantrel-link");

  auto live = createRunDir(tree.at("runs"));
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_THAT(live->path, StartsWith(tree.at("runs/vantrel-")));
  struct stat st;
  ASSERT_EQ(::stat(live->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(tree.at("runs/vantrel-killed")));
  EXPECT_TRUE(fs::exists(tree.at("runs/vantrel-older/worker-1/console.log")));
  EXPECT_TRUE(fs::exists(tree.at("runs/other/.owner")));
  EXPECT_TRUE(fs::exists(tree.at("elsewhere/.owner")));
  EXPECT_TRUE(fs::is_symlink(tree.at("runs/vantrel-link")));

  // A second run leaves the first one's directory while it lives.
  std::optional<RunDirectory> kept = createRunDir(tree.at("runs")).value();
  ASSERT_TRUE(fs::exists(live->path));

  // One kept for triage stays after its run; one whose run was killed
  // (the lock gone without a word) goes with the next run.
  keepRunDirForTriage(*kept);
  const std::string keptPath = kept->path;
  kept.reset();
  const std::string killedPath = live->path;
  live->lock.reset();
  auto next = createRunDir(tree.at("runs"));
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_TRUE(fs::exists(keptPath));
  EXPECT_FALSE(fs::exists(killedPath));
  EXPECT_TRUE(fs::exists(next->path + "/.owner"));
}

TEST(RunDirectoryTest, AMissingParentIsNamed) {
  TempTree tree;
  auto dir = createRunDir(tree.at("missing"));
  ASSERT_FALSE(dir);
  EXPECT_THAT(dir.error().text(), StartsWith("mkdirtemp " + tree.at("missing") + "/vantrel-*: "));
}

}  // namespace
}  // namespace vantrel::driver
