#include "driver/files/background_remover.h"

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

// Every directory handed over is gone, with everything in it, once finish
// returns, while the ones not handed over stay.
TEST(BackgroundRemoverTest, RemovesEverythingHandedOverByTheEnd) {
  TempTree tree;
  tree.write("run/worker-1/data/ibdata1", "pages");
  tree.write("run/worker-2/console.log", "another instance");
  tree.write("run/worker-3/console.log", "still in use");
  BackgroundRemover remover;
  remover.remove(tree.at("run/worker-1"));
  remover.remove(tree.at("run/worker-2"));
  ASSERT_TRUE(remover.finish());
  EXPECT_THAT(entries(tree.at("run")), ::testing::ElementsAre("worker-3"));
}

}  // namespace
}  // namespace vantrel::driver
