#include "base/confinement.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/temp_dirs.h"

namespace vantrel::base {
namespace {

namespace fs = std::filesystem;

// A fresh directory below the system's temporary directory, removed at the end.
class Scratch {
 public:
  Scratch() {
    auto made = makeTempDir(fs::temp_directory_path().string(), "confine-");
    EXPECT_TRUE(made) << made.error().text();
    path_ = made ? *made : "/nonexistent";
  }
  ~Scratch() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The exit status of `/bin/sh -c script` run under `c`: the confinement is
// entered between fork and exec, as a spawning site does.
int confinedShell(const Confinement& c, const std::string& script) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (c.enterInChild() != 0) ::_exit(100);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(101);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool landlockHere() {
  if (landlockAbi() == 0) {
    ADD_FAILURE() << "this kernel offers no Landlock; the confinement cannot be tested";
    return false;
  }
  return true;
}

// A confined shell and what it starts write only inside the writable tree,
// read the readable one but cannot change it, reach nothing else, and
// cannot make device nodes even inside the writable tree.
TEST(ConfinementTest, ChildWritesOnlyWhereAllowed) {
  if (!landlockHere()) return;
  Scratch area, readOnly, elsewhere;
  std::ofstream(readOnly.path() + "/fixture") << "fixture\n";
  std::ofstream(elsewhere.path() + "/secret") << "secret\n";
  ConfinementRules rules = systemRules();
  rules.writable.push_back(area.path());
  rules.readable.push_back(readOnly.path());
  auto c = Confinement::build(rules);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE(c->active());
  EXPECT_GE(c->abi(), 1);

  struct Case {
    std::string script;
    int status;
  };
  const std::string a = area.path(), r = readOnly.path(), e = elsewhere.path();
  const Case cases[] = {
      {"echo x > " + a + "/made && mkdir " + a + "/d && mv " + a + "/made " + a + "/d/moved", 0},
      {"cat " + r + "/fixture > " + a + "/copy && echo x > /dev/null", 0},
      {"echo x > " + e + "/new", 1},
      {"echo x >> " + r + "/fixture", 1},
      {"cat " + e + "/secret", 1},
      {"rm " + r + "/fixture", 1},
      // Children of the confined process inherit it.
      {"sh -c 'echo x > " + e + "/by-child'", 1},
      // A character device node (root could otherwise make one of a disk).
      {"mknod " + a + "/null c 1 3", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.script);
    const int status = confinedShell(*c, "{ " + k.script + "; } 2>/dev/null");
    EXPECT_EQ(status != 0, k.status != 0) << "exit status " << status;
  }
  EXPECT_TRUE(fs::exists(a + "/d/moved"));
  EXPECT_TRUE(fs::exists(a + "/copy"));
  EXPECT_FALSE(fs::exists(e + "/new"));
  EXPECT_FALSE(fs::exists(e + "/by-child"));
  EXPECT_FALSE(fs::exists(a + "/null"));
  EXPECT_TRUE(fs::exists(r + "/fixture"));
}

// Paths missing on this machine are left out of the rules, not errors.
TEST(ConfinementTest, MissingPathsAreSkipped) {
  if (!landlockHere()) return;
  Scratch area;
  ConfinementRules rules = systemRules();
  rules.readable.push_back(area.path() + "/no-such-dir");
  rules.writable.push_back(area.path());
  auto c = Confinement::build(rules);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(confinedShell(*c, "echo x > " + area.path() + "/f"), 0);
}

// VANTREL_LANDLOCK=off stands for a kernel without Landlock: the
// confinement is inactive and the child reaches what it always could.
TEST(ConfinementTest, ForcedOffIsInactive) {
  Scratch elsewhere;
  ASSERT_EQ(::setenv("VANTREL_LANDLOCK", "off", 1), 0);
  EXPECT_EQ(landlockAbi(), 0);
  auto c = Confinement::build(systemRules());
  ::unsetenv("VANTREL_LANDLOCK");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_FALSE(c->active());
  EXPECT_EQ(confinedShell(*c, "echo x > " + elsewhere.path() + "/f"), 0);
}

}  // namespace
}  // namespace vantrel::base
