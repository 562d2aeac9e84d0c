#include "driver/background_remover.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "temp_tree_util.h"

namespace vantrel::driver {
namespace {

namespace fs = std::filesystem;
using testing::TempTree;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// A rebuild reuses the worker directory's name at once, while the old tree is
// still being removed; an aside name left by an earlier rebuild is skipped.
TEST(BackgroundRemoverTest, FreesTheNameAtOnceAndRemovesEverythingByTheEnd) {
  TempTree tree;
  tree.write("run/worker-1/data/ibdata1", "pages");
  tree.write("run/worker-1.removing-1/left", "by an earlier rebuild");
  BackgroundRemover remover;
  ASSERT_TRUE(removeInBackground(remover, tree.at("run/worker-1")));
  EXPECT_FALSE(fs::exists(tree.at("run/worker-1")));
  tree.write("run/worker-1/console.log", "the new instance");
  remover.remove(tree.at("run/worker-1.removing-1"));
  ASSERT_TRUE(remover.finish());
  EXPECT_THAT(entries(tree.at("run")), ::testing::ElementsAre("worker-1"));
}

TEST(BackgroundRemoverTest, AFailedRenameIsReported) {
  TempTree tree;
  BackgroundRemover remover;
  base::Status st = removeInBackground(remover, tree.at("missing"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "rename " + tree.at("missing") + " " + tree.at("missing") +
                                   ".removing-1: no such file or directory");
  EXPECT_TRUE(remover.finish());
}

}  // namespace
}  // namespace vantrel::driver
