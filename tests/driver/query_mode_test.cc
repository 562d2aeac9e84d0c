/*
 * Runs single SQL statements on a real server started through the dovrix adapter and checks
 * output, errors and cleanup. The first three tests call runQueryMode in this process with string
 * streams. The last three spawn the built program, so that exit status, the fate of the run
 * directory and an interrupt can be checked too. Each test has its own temporary directory for run
 * directories and captured output, and a scan of /proc for the run directory's path shows whether
 * a server outlived its run.
 */
#include "driver/servers/query_mode.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include "temp_tree_util.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "mysql/server_error.h"

extern char** environ;

namespace vantrel::driver {
namespace {

using testing::readFile;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Owns a new directory and removes it with its contents. A constructor cannot report a failed
// mkdtemp through ASSERT, so the path then stays empty and SetUp checks for that. Copying is
// barred because two owners would remove the same directory.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vantrel-qm-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Processes whose command line mentions `needle` (the run directory names
// every server started in it, through --base-dir).
std::vector<pid_t> processesMentioning(const std::string& needle) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    // Entries of /proc whose names are all digits are processes; the rest are skipped, which also
    // keeps stoi below from throwing on them.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = readFile(entry.path().string() + "/cmdline");
    if (cmdline.find(needle) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// The single directory that the run created under `parent`, or "".
std::string onlyRunDirectory(const std::string& parent) {
  std::vector<std::string> dirs;
  for (const auto& entry : fs::directory_iterator(parent)) dirs.push_back(entry.path().string());
  return dirs.size() == 1 ? dirs[0] : "";
}

// A query-mode run of `statement` on an instance in `runDir`.
RunRequest queryRequest(const std::string& runDir, const std::string& statement,
                        std::vector<std::string> parameters = {}) {
  RunRequest request;
  request.executable = VANTREL_DOVRIX;
  request.runDir = runDir;
  request.query = statement;
  request.setup.parameters = std::move(parameters);
  return request;
}

class QueryModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running.
    ASSERT_EQ(::access(VANTREL_DOVRIX, X_OK), 0) << "the dovrix adapter was not built";
    ASSERT_FALSE(dir_.path().empty());
  }
  TempDir dir_;
};

TEST_F(QueryModeTest, PrintsRowsTabSeparatedWithNullAndNothingForStatements) {
  struct Case {
    std::string statement;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"SELECT 1, NULL", "1\tNULL\n"},
      {"SET @a = 1", ""},
      {"SELECT 'x y', '' UNION ALL SELECT 'NULL', 2.50", "x y\t\nNULL\t2.50\n"},
      {"SELECT 1 FROM DUAL WHERE 1 = 0", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each statement gets its own run directory, run0, run1 and so on, so the process check below
    // cannot match a server from another case.
    std::string runDir = dir_.path() + "/run" + std::to_string(n++);
    fs::create_directory(runDir);
    std::ostringstream out, err;
    base::Status st = runQueryMode(queryRequest(runDir, c.statement), out, err);
    ASSERT_TRUE(st) << c.statement << ": " << st.error().text();
    EXPECT_EQ(out.str(), c.want) << c.statement;
    EXPECT_EQ(err.str(),
              "vantrel: endpoint=" + runDir + "/run/sql.sock directory=" + runDir + "\n");
    // The server must be gone by the time runQueryMode returns, not some time later.
    EXPECT_TRUE(processesMentioning(runDir).empty());
  }
}

TEST_F(QueryModeTest, RefusedStatementReturnsTheServerError) {
  std::ostringstream out, err;
  base::Status st =
      runQueryMode(queryRequest(dir_.path(), "SELECT * FROM test.no_such_table"), out, err);
  ASSERT_FALSE(st);
  // The error must still carry the server's numeric code, not just its text.
  const mysql::ServerError* se = mysql::asServerError(st.error());
  ASSERT_NE(se, nullptr) << st.error().text();
  EXPECT_EQ(se->code, 1146);
  EXPECT_EQ(st.error().text(), "Error 1146 (42S02): Table 'test.no_such_table' doesn't exist");
  EXPECT_EQ(out.str(), "");
  EXPECT_TRUE(processesMentioning(dir_.path()).empty());
}

TEST_F(QueryModeTest, InstanceStartErrorIsReturned) {
  std::ostringstream out, err;
  base::Status st =
      runQueryMode(queryRequest(dir_.path(), "SELECT 1", {"bad parameter=1"}), out, err);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid dovrix parameter \"bad parameter=1\", expected name=value");
  // Nothing is written, not even the endpoint line, because the parameter is refused before there
  // is an instance to announce.
  EXPECT_EQ(err.str(), "");
}

// The built program, run with stdout and stderr captured into files.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::string& outDir)
      : out_(outDir + "/stdout"), err_(outDir + "/stderr") {
    std::vector<std::string> all = {VANTREL_EXE};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // argv points into the strings of `all`, so that vector must not change or go away before
    // posix_spawn returns.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, VANTREL_EXE, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Program() {
    // Reached with a live pid when a test fails early or wait() timed out. The check matters: kill
    // with -1 would signal every process this user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status, or -1 when it did not exit normally within 60 s.
  int wait() {
    // 6000 polls of 10 ms make the 60 s. After a timeout pid_ is kept, so the destructor still
    // kills and reaps the child.
    for (int i = 0; i < 6000; ++i) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // The child has been reaped and its pid may be reused, so the destructor must not signal
        // it. A test that needs pid() must ask before this.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
};

TEST_F(QueryModeTest, ProgramPrintsRowsAndRemovesRunDirectory) {
  // The captured stdout and stderr go one level above `parent`, so they do not upset the check
  // that it is empty at the end.
  std::string parent = dir_.path() + "/runs";
  fs::create_directory(parent);
  Program p({"--dovrix", VANTREL_DOVRIX, "--run-dir", parent, "--query", "SELECT 1, NULL"},
            dir_.path());
  ASSERT_GT(p.pid(), 0);
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(p.out(), "1\tNULL\n");
  // rfind with position 0 is a prefix test: the endpoint line must come first.
  EXPECT_EQ(p.err().rfind("vantrel: endpoint=" + parent + "/vantrel-", 0), 0U) << p.err();
  EXPECT_TRUE(fs::is_empty(parent));
}

TEST_F(QueryModeTest, ProgramReportsRefusedStatementAndKeepsRunDirectory) {
  std::string parent = dir_.path() + "/runs";
  fs::create_directory(parent);
  Program p({"--dovrix", VANTREL_DOVRIX, "--run-dir", parent, "--query", "SELEC 1"}, dir_.path());
  ASSERT_GT(p.pid(), 0);
  EXPECT_EQ(p.wait(), 1);
  EXPECT_EQ(p.out(), "");
  std::string runDir = onlyRunDirectory(parent);
  ASSERT_FALSE(runDir.empty());
  // After a failed statement the run directory stays, with the server's console log in it.
  EXPECT_TRUE(fs::exists(runDir + "/console.log"));
  std::string err = p.err();
  // The leading newline requires the message to start a line of its own after earlier output.
  auto last = err.find("\nvantrel: Error 1064 (42000): ");
  ASSERT_NE(last, std::string::npos) << err;
  EXPECT_NE(err.find("(run directory " + runDir + ")\n", last), std::string::npos) << err;
  EXPECT_TRUE(processesMentioning(runDir).empty());
}

TEST_F(QueryModeTest, InterruptedProgramLeavesNoServer) {
  std::string parent = dir_.path() + "/runs";
  fs::create_directory(parent);
  Program p({"--dovrix", VANTREL_DOVRIX, "--run-dir", parent, "--query", "SELECT SLEEP(60)"},
            dir_.path());
  ASSERT_GT(p.pid(), 0);
  // Interrupt once the statement runs: the endpoint line comes just before it.
  for (int i = 0; i < 3000 && p.err().find("endpoint=") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(p.err().find("endpoint="), std::string::npos) << p.err();
  std::string runDir = onlyRunDirectory(parent);
  ASSERT_FALSE(runDir.empty());
  // Proves that the scan finds the running server, so the empty result at the end means something.
  // The program itself cannot match, since its arguments name only the parent directory.
  ASSERT_FALSE(processesMentioning(runDir).empty());
  // The endpoint line precedes the statement, so this pause gives SLEEP time to begin.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(::kill(p.pid(), SIGINT), 0);
  // A status of 1 means the program handled SIGINT and exited by itself; death by the signal would
  // make wait() return -1.
  EXPECT_EQ(p.wait(), 1) << p.err();
  EXPECT_NE(p.err().find("vantrel: context canceled"), std::string::npos) << p.err();
  EXPECT_TRUE(processesMentioning(runDir).empty());
}

}  // namespace
}  // namespace vantrel::driver
