// The file area of a worker's server: its layout, the server files copied
// into it, the parameter that confines the server, and the harness variables.
#include "driver/files/worker_area.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "temp_tree_util.h"

namespace vantrel::driver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using testing::readFile;
using testing::TempTree;

namespace fs = std::filesystem;

TEST(WorkerAreaTest, Layout) {
  const WorkerArea area = workerArea("/run/v-1/worker-3/");
  EXPECT_EQ(area.root, "/run/v-1/worker-3");
  EXPECT_EQ(area.instanceDir, "/run/v-1/worker-3/mysqld.1");
  EXPECT_EQ(area.dataDir, "/run/v-1/worker-3/mysqld.1/data");
  EXPECT_EQ(area.tmp, "/run/v-1/worker-3/tmp");
  EXPECT_EQ(areaParameter(area), "secure_file_priv=/run/v-1/worker-3");
  const casescript::ServerArea seen = sandboxArea(area, {"std_data", "suite/x/std_data"});
  EXPECT_EQ(seen.root, area.root);
  EXPECT_EQ(seen.dataDir, area.dataDir);
  EXPECT_THAT(seen.openDirs, ElementsAre(area.dataDir, area.tmp, "/run/v-1/worker-3/std_data",
                                         "/run/v-1/worker-3/suite/x/std_data"));
  EXPECT_THAT(harnessVariables(area, "/tests", "40123", "/s/sql.sock"),
              ElementsAre(Pair("MYSQLTEST_VARDIR", area.root), Pair("MYSQL_TMP_DIR", area.tmp),
                          Pair("MYSQL_TEST_DIR", "/tests"), Pair("MASTER_MYPORT", "40123"),
                          Pair("MASTER_MYSOCK", "/s/sql.sock")));
}

// The copies hold plain directories and files, links followed: nothing in
// the area leads back into the test root, so the server cannot write there.
TEST(WorkerAreaTest, ServerFilesAreCopiedWithoutLinks) {
  TempTree tree;
  tree.write("root/std_data/a.txt", "a\n");
  tree.write("root/std_data/sub/b.txt", "b\n");
  tree.write("elsewhere/c.txt", "c\n");
  tree.symlink(tree.at("elsewhere/c.txt"), "root/std_data/c.txt");
  tree.symlink(tree.at("elsewhere"), "root/std_data/linked");
  tree.symlink(tree.at("nowhere"), "root/std_data/dangling");
  tree.write("root/suite/x/std_data/d.txt", "d\n");
  ASSERT_EQ(::chmod(tree.at("root/std_data/a.txt").c_str(), 0444), 0);
  tree.mkdir("run/worker-1");
  const WorkerArea area = workerArea(tree.at("run/worker-1"));
  auto st = prepareWorkerArea(area, tree.at("root"), {"std_data", "suite/x/std_data"});
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(fs::is_directory(area.instanceDir));
  EXPECT_TRUE(fs::is_directory(area.tmp));
  EXPECT_FALSE(fs::exists(area.dataDir));  // the server makes its own
  const std::string copy = area.root + "/std_data";
  EXPECT_EQ(readFile(copy + "/a.txt"), "a\n");
  EXPECT_EQ(readFile(copy + "/sub/b.txt"), "b\n");
  EXPECT_EQ(readFile(copy + "/c.txt"), "c\n");
  EXPECT_EQ(readFile(copy + "/linked/c.txt"), "c\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(copy + "/dangling")));
  EXPECT_EQ(readFile(area.root + "/suite/x/std_data/d.txt"), "d\n");
  // The one link is the error log's name for the console log, inside the area.
  const std::string errorLog = area.root + "/log/mysqld.1.err";
  EXPECT_EQ(fs::read_symlink(errorLog), "../mysqld.1/console.log");
  for (const auto& e : fs::recursive_directory_iterator(area.root)) {
    if (e.path() != errorLog) {
      EXPECT_FALSE(e.is_symlink()) << e.path();
    }
  }
  // The owner may change and remove the copies; the source stays.
  struct stat s {};
  ASSERT_EQ(::stat((copy + "/a.txt").c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 0777, 0644u);
  std::ofstream(copy + "/a.txt") << "changed\n";
  EXPECT_EQ(readFile(tree.at("root/std_data/a.txt")), "a\n");
}

TEST(WorkerAreaTest, MissingOrLoopingServerFilesFailTheStart) {
  TempTree tree;
  tree.mkdir("root");
  tree.write("root/plain", "x");
  tree.symlink("..", "root/loop/up");
  tree.mkdir("run/w1");
  tree.mkdir("run/w2");
  tree.mkdir("run/w3");
  auto missing = prepareWorkerArea(workerArea(tree.at("run/w1")), tree.at("root"), {"std_data"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "server files " + tree.at("root/std_data") + ": not a directory");
  auto plain = prepareWorkerArea(workerArea(tree.at("run/w2")), tree.at("root"), {"plain"});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "server files " + tree.at("root/plain") + ": not a directory");
  auto loop = prepareWorkerArea(workerArea(tree.at("run/w3")), tree.at("root"), {"loop"});
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().text(), HasSubstr("folders nested more than 32 deep"));
}

TEST(WorkerAreaTest, ServerFilesEntries) {
  EXPECT_EQ(serverFilesEntryError("std_data"), "");
  EXPECT_EQ(serverFilesEntryError("suite/x/std_data"), "");
  EXPECT_EQ(serverFilesEntryError("tmpfiles"), "");
  for (const char* bad : {"", "/abs", "../up", "a/../b", "a//b", "a/", "."})
    EXPECT_THAT(serverFilesEntryError(bad), HasSubstr("must name a folder below the test root"))
        << bad;
  EXPECT_THAT(serverFilesEntryError("tmp/x"), HasSubstr("collides with the server's own tmp"));
  EXPECT_THAT(serverFilesEntryError("log"), HasSubstr("collides with the server's own log"));
}

// A case's suite directory is found from where its file lies on disk, so a
// test root of links to the suites' files still names the suite itself.
TEST(WorkerAreaTest, SuiteDirectoryOfACase) {
  TempTree tree;
  const std::string real = fs::canonical(tree.path()).string();
  tree.write("suites/innodb/t/a.test");
  tree.write("suites/innodb/include/util.pl");
  tree.write("root/cases/plain/t/b.test");
  tree.write("root/flat/c.test");
  tree.mkdir("root/cases/linked/t");
  tree.symlink(tree.at("suites/innodb/t/a.test"), "root/cases/linked/t/a.test");
  EXPECT_EQ(suiteDirectory(tree.at("root/cases/linked/t/a.test")), real + "/suites/innodb");
  EXPECT_EQ(suiteDirectory(tree.at("root/cases/plain/t/b.test")), real + "/root/cases/plain");
  EXPECT_EQ(suiteDirectory(tree.at("root/flat/c.test")), real + "/root/flat");
  EXPECT_EQ(suiteDirectory(tree.at("root/missing/t/d.test")), tree.path() + "/root/missing");
}

}  // namespace
}  // namespace vantrel::driver
