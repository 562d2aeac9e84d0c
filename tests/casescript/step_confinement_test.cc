#include "casescript/files/step_confinement.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/temp_dirs.h"

namespace vantrel::casescript {
namespace {

namespace fs = std::filesystem;

// `/bin/sh -c script` under `c`, entered between fork and exec as a step's
// spawning site does; its exit status.
int confinedShell(const base::Confinement& c, const std::string& script) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (c.enterInChild() != 0) ::_exit(100);
    ::execl("/bin/sh", "sh", "-c", ("{ " + script + "; } 2>/dev/null").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(101);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A step reads the test root and writes in the server's area and the case
// directory, but cannot change the test root or write anywhere else.
TEST(StepConfinementTest, StepWritesOnlyInTheAreaAndCaseDirectory) {
  if (base::landlockAbi() == 0) GTEST_FAIL() << "this kernel offers no Landlock";
  auto made = base::makeTempDir(fs::temp_directory_path().string(), "step-");
  ASSERT_TRUE(made) << made.error().text();
  const std::string top = *made;
  fs::create_directories(top + "/root/std_data");
  fs::create_directories(top + "/w/case-files-1");
  fs::create_directories(top + "/elsewhere");
  std::ofstream(top + "/root/std_data/rows.txt") << "1\n";
  CaseSandbox files;
  files.root = top + "/root";
  files.dir = top + "/w/case-files-1";
  files.area.root = top + "/w";
  auto c = base::Confinement::build(stepRules(files, {}));
  ASSERT_TRUE(c) << c.error().text();

  EXPECT_EQ(confinedShell(*c, "cp " + top + "/root/std_data/rows.txt " + top + "/w/rows.txt"), 0);
  EXPECT_EQ(confinedShell(*c, "echo x > " + files.dir + "/f"), 0);
  EXPECT_NE(confinedShell(*c, "echo x >> " + top + "/root/std_data/rows.txt"), 0);
  EXPECT_NE(confinedShell(*c, "echo x > " + top + "/elsewhere/f"), 0);
  EXPECT_TRUE(fs::exists(top + "/w/rows.txt"));
  EXPECT_TRUE(fs::is_empty(top + "/elsewhere"));
  EXPECT_EQ(fs::file_size(top + "/root/std_data/rows.txt"), 2u);
  fs::remove_all(top);
}

}  // namespace
}  // namespace vantrel::casescript
