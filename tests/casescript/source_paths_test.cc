// `source` of a path that the test root does not hold: found next to the
// including file, without ever leaving the test root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/error.h"
#include "script_runner.h"

namespace vantrel::casescript {
namespace {

namespace fs = std::filesystem;
using testing::ScriptRunner;

std::string errorText(const base::Status& st) { return st ? "" : st.error().text(); }

// A suite laid out as in MariaDB's test data: cases/s/t/a.test with include
// files one level up and beside it.
class SourcePathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r.writeFile("cases/s/inc/up.inc", "--echo up\n--source ../inc/beside.inc\n");
    r.writeFile("cases/s/inc/beside.inc", "--echo beside\n");
    r.writeFile("cases/s/t/here.inc", "--echo here\n");
    r.writeFile("include/top.inc", "--echo top\n");
  }

  base::Status runCase(const std::string& script) {
    r.writeFile("cases/s/t/a.test", script);
    return r.in.file(base::Context::background(), r.root() + "/cases/s/t/a.test", 0);
  }

  ScriptRunner r;
};

TEST_F(SourcePathsTest, RelativeToTheIncludingFileWhenTheRootHasNoSuchPath) {
  struct Case {
    std::string script;
    std::string wantError;
    std::string wantOutput;
  };
  const std::string test = r.root() + "/cases/s/t/a.test";
  auto underRoot = [&](const std::string& name) {
    return (fs::path(r.root()) / name).lexically_normal().string();
  };
  const Case cases[] = {
      // The test root comes first.
      {"--source include/top.inc\n", "", "top\n"},
      // Then the including file's directory, also for an included file's own
      // relative sources.
      {"--source ../inc/up.inc\n", "", "up\nbeside\n"},
      {"--source here.inc\n", "", "here\n"},
      {"--source ./../t/here.inc\n", "", "here\n"},
      // Climbing above the test root is never looked for beside the file.
      // (outside.inc exists beside the test root, four levels up from the
      // including file, and is not read.)
      {"--source ../../../../outside.inc\n",
       test + ":1: open " + underRoot("../../../../outside.inc") + ": no such file or directory",
       ""},
      // A name found nowhere keeps the test root's error.
      {"--source ../inc/none.inc\n",
       test + ":1: open " + underRoot("../inc/none.inc") + ": no such file or directory", ""},
  };
  std::ofstream(fs::path(r.root()).parent_path() / "outside.inc") << "--echo outside\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    base::Status st = runCase(c.script);
    EXPECT_EQ(errorText(st), c.wantError);
    EXPECT_EQ(r.output(), c.wantOutput);
    r.sink.clear();
  }
  fs::remove(fs::path(r.root()).parent_path() / "outside.inc");
}

TEST_F(SourcePathsTest, ALinkedTestFileFindsTheIncludesBesideItsRealFile) {
  // The suite itself lives elsewhere; the test root only links its test file,
  // as a test root built from another tree's suites does.
  ScriptRunner elsewhere;
  elsewhere.writeFile("suite/s/t/real.test", "--source ../include/x.inc\n");
  elsewhere.writeFile("suite/s/include/x.inc", "--echo beside the real file\n");
  fs::create_directories(fs::path(r.root()) / "cases/s/t");
  fs::create_symlink(fs::path(elsewhere.root()) / "suite/s/t/real.test",
                     fs::path(r.root()) / "cases/s/t/linked.test");
  base::Status st = r.in.file(base::Context::background(), r.root() + "/cases/s/t/linked.test", 0);
  EXPECT_EQ(errorText(st), "");
  EXPECT_EQ(r.output(), "beside the real file\n");

  // Beside the real file, too, the name may climb no higher than the test
  // root allows from the link's place: three levels here.
  elsewhere.writeFile("deep/suite/s/t/climb.test", "--source ../../../../secret.inc\n");
  fs::create_symlink(fs::path(elsewhere.root()) / "deep/suite/s/t/climb.test",
                     fs::path(r.root()) / "cases/s/t/climb.test");
  elsewhere.writeFile("secret.inc", "--echo should not be read\n");
  r.sink.clear();
  st = r.in.file(base::Context::background(), r.root() + "/cases/s/t/climb.test", 0);
  EXPECT_NE(errorText(st), "");
  EXPECT_EQ(r.output(), "");
}

}  // namespace
}  // namespace vantrel::casescript
