/*
 * Drives runMain from argument list to exit status, with a callback in place of the step that
 * would run the cases, so no server is started. The fixture's run() clears the record, calls
 * runMain with string streams, and the callback copies the request it is handed into rec_ before
 * it returns the result the test chose. A test then compares the status and texts with the record
 * and with what is left in the temporary tree. The record describes the latest run() alone, so it
 * must be read before the next one.
 */
#include "driver/run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/unique_fd.h"
#include "driver/config/options.h"
#include "temp_tree_util.h"

namespace vantrel::driver {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;
using testing::TempTree;
using namespace std::chrono_literals;

// What the stand-in for executeRun saw.
struct Recorded {
  // Stays false when runMain refuses its arguments, which is how tests show that nothing was
  // started.
  bool called = false;
  std::string executable, runDir, query;
  int64_t workers = 0;
  std::vector<SelectedCase> cases;
  CaseSetup setup;
  // Taken while the callback runs, because runMain may have removed the directory by the time it
  // returns.
  bool runDirExisted = false;
  mode_t runDirMode = 0;
};

struct Outcome {
  int status;
  std::string out, err;
};

// Gives each test its own tree with two cases, a.z in suite a and x outside any suite, plus an
// executable file and an empty directory for runs. The members below are plain state that run()
// reads at each call, so a test changes env_ or leaveFile_ before calling it, and the change holds
// until it is set back.
class RunMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.addCase("a", "z");
    t_.addCase("", "x");
    exe_ = t_.write("bin/dovrix", "#!/bin/sh\n");
    // Without an execute bit runMain refuses the file with "permission denied", as FatalStops
    // checks, and no test of a normal run would get as far as the callback.
    ASSERT_EQ(::chmod(exe_.c_str(), 0755), 0);
    runs_ = t_.mkdir("runs");
    root_ = t_.path();
  }

  // Runs runMain with a stand-in for executeRun that records its arguments
  // and returns `result` (or calls `during` for its result when set).
  Outcome run(const std::vector<std::string>& args, base::Status result = base::ok(),
              std::function<base::Status(const base::Context&)> during = nullptr) {
    std::ostringstream out, err;
    // Clears what an earlier run in the same test recorded; otherwise a refused run would still
    // show called as true.
    rec_ = Recorded{};
    ProgramIo io{out, err};
    io.env = env_;
    // Stands where the real run would be, after the arguments were accepted and the run directory
    // was made. It copies the fields out of the request so that tests can look at them after
    // runMain has returned.
    int status = runMain(args, io, [&](const RunRequest& req, const ProgramIo&) {
      rec_.called = true;
      rec_.executable = req.executable;
      rec_.runDir = req.runDir;
      rec_.workers = req.workers;
      rec_.query = req.query;
      rec_.cases = req.cases;
      rec_.setup = req.setup;
      struct stat st;
      rec_.runDirExisted = ::stat(req.runDir.c_str(), &st) == 0;
      // Drops the file type bits and keeps the permission, set-id and sticky bits, so a private
      // directory compares equal to 0700.
      rec_.runDirMode = st.st_mode & 07777;
      // What a failed run's workers leave for triage.
      if (leaveFile_) std::ofstream(req.runDir + "/console.log") << "log\n";
      // Comes after the file is left behind, so a test can combine both: the signal tests leave a
      // log and then return the error of the cancelled context.
      if (during) return during(req.ctx);
      return result;
    });
    return {status, out.str(), err.str()};
  }

  // The arguments of a case run that needs nothing else.
  std::vector<std::string> caseArgs(std::vector<std::string> extra = {}) {
    // The extra arguments go last, so a repeated option such as --test-root or --run-dir replaces
    // the one given here, and case names may follow the options.
    std::vector<std::string> args = {"--dovrix", exe_, "--run-dir", runs_, "--test-root", root_};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  bool runDirsEmpty() { return std::filesystem::is_empty(runs_); }

  TempTree t_;
  std::string exe_, runs_, root_;
  Recorded rec_;
  // When true, the callback writes a file into the run directory. That decides whether runMain has
  // something to keep after a failure or just an empty directory to remove.
  bool leaveFile_ = false;
  // Looks at the real environment unless a test replaces it.
  EnvLookup env_ = [](const char* name) -> const char* { return std::getenv(name); };
};

TEST_F(RunMainTest, HelpAndParseErrors) {
  Outcome o = run({"--help"});
  EXPECT_EQ(o.status, 0);
  // The help text goes to the error stream even though the status is 0; standard output stays
  // empty.
  EXPECT_EQ(o.err, usageText());
  EXPECT_EQ(o.out, "");
  o = run({"-j", "x"});
  // Status 2 stands for arguments or settings that were refused before a run, status 1 for a run
  // that failed.
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err,
            "invalid value \"x\" for flag -j: not a whole decimal number, such as 4\n"
            "vantrel --help lists the options\n");
  EXPECT_FALSE(rec_.called);
}

// Each row must stop with status 2, exactly one message and no call of the callback. Since the
// whole error text is compared, a row also fixes which complaint comes first when several would
// apply.
TEST_F(RunMainTest, FatalStops) {
  t_.write("lists/m.txt", "a.z\n");
  TempTree badConfig;
  badConfig.addCase("a", "z");
  badConfig.write("vantrel.yaml", "user: a\nuserr: b\n");
  const std::string notExec = t_.write("bin/plain", "");
  const std::string listOnly =
      "--list-cases requires a case selection or no selectors for all cases";
  const std::string nonEmpty = "provide a nonempty --case-list or positional selectors";
  const std::string kNope = "no case \"a.nope\": " + root_ +
                            "/cases/a/t/nope.test does not exist (vantrel --list-cases lists every "
                            "case)";
  const std::string dovrixRequired =
      "--dovrix is required: name the server executable, such as --dovrix /path/to/dovrix, or "
      "a running server with --server HOST:PORT";
  const std::string runDirEmpty =
      "--run-dir needs a directory: name an existing one for the instances' data, such as "
      "--run-dir /tmp, or leave the option out for a private temporary one";
  // The order of the checks shows in the rows. With a server path of "/bin/../bin/dovrix/" and an
  // empty --run-dir the complaint is about the directory, so the path was cleaned and accepted
  // first. The row with "no dir" has a space in its path, so the suggested mkdir command quotes
  // it.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--list-cases", "--query", "SELECT 2"}, listOnly},
      {{"--list-cases", "--test-root", root_, "--case-list", "lists/m.txt", "a.z"}, listOnly},
      {{"--list-cases", "--case-list="}, listOnly},
      {{"--list-cases", "--test-root", root_, "a.nope"}, kNope},
      {{"--run-dir", runs_}, dovrixRequired},
      {{"--dovrix", root_ + "/bin/nope"},
       "exec: \"" + root_ + "/bin/nope\": no such file or directory"},
      {{"--dovrix", root_ + "/bin"}, "exec: \"" + root_ + "/bin\": is a directory"},
      {{"--dovrix", root_ + "/bin/../bin/dovrix/", "--run-dir="}, runDirEmpty},  // cleaned
      {{"--dovrix", exe_, "--run-dir", ""}, runDirEmpty},
      {{"--dovrix", exe_, "--run-dir", root_ + "/no dir"},
       "--run-dir \"" + root_ + "/no dir\": no such directory; create it first (mkdir -p '" +
           root_ + "/no dir') or name an existing one"},
      {caseArgs({"--case-list="}), nonEmpty},
      {caseArgs({"--case-list", "lists/m.txt", "a.z"}), nonEmpty},
      {caseArgs({"--query", "SELECT 1", "--user", "root"}),
       "--init-files, --user and --password apply to cases"},
      {caseArgs({"--query", "SELECT 1", "--init-files="}),
       "--init-files, --user and --password apply to cases"},
      {caseArgs({"--query", "SELECT 1", "--password", "x"}),
       "--init-files, --user and --password apply to cases"},
      {caseArgs({"--test-root", badConfig.path()}), "vantrel.yaml: line 2: unknown key \"userr\""},
      // A listing refuses what a run would.
      {{"--list-cases", "--test-root", badConfig.path()},
       "vantrel.yaml: line 2: unknown key \"userr\""},
      {caseArgs({"a.nope"}), kNope},
      {caseArgs({"--init-files", "none.sql"}),
       "init file \"" + root_ +
           "/none.sql\": no such file or directory; fix init-files in vantrel.yaml or "
           "--init-files (paths are relative to the test root)"},
      {caseArgs({"--rerun-failed", "a.z"}),
       "--rerun-failed chooses the cases itself: leave out case names and --case-list"},
      {caseArgs({"--case-list", "lists/none.txt"}),
       "open " + root_ + "/lists/none.txt: no such file or directory"},
      // The CI options belong to case runs.
      {{"--list-cases", "--record"}, "--junit, --record and --timings apply to case runs"},
      {{"--list-cases", "--timings", "t.txt"},
       "--junit, --record and --timings apply to case runs"},
      {caseArgs({"--query", "SELECT 1", "--shard", "0/2"}),
       "--junit, --record, --shard, --shards and --timings apply to cases"},
      {caseArgs({"--query", "SELECT 1", "--junit", "r.xml"}),
       "--junit, --record, --shard, --shards and --timings apply to cases"},
      {caseArgs({"--junit="}), "--junit needs a file name"},
      {caseArgs({"--shard", "0/2", "--shards", "2"}), "--shard and --shards exclude each other"},
      {caseArgs({"--shards", "2"}), "--shards needs the shard index in JOB_COMPLETION_INDEX"},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, 2) << c.message;
    EXPECT_EQ(o.err, c.message + "\n");
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(rec_.called) << c.message;
  }
  // None of the refused calls may leave a run directory behind.
  EXPECT_TRUE(runDirsEmpty());
  // Root may execute anything with an execute bit, but nothing without one.
  Outcome o = run({"--dovrix", notExec});
  EXPECT_EQ(o.err, "exec: \"" + notExec + "\": permission denied\n");
  EXPECT_EQ(o.status, 2);
}

// The rows go through caseArgs, which is valid by itself, so the one thing wrong is what the row
// adds.
TEST_F(RunMainTest, NumbersOutOfRangeSayWhatToGive) {
  // The value is passed with its quotes, since the message repeats it quoted.
  auto kRepeatHelp = [](const std::string& value) {
    return "--repeat " + value +
           ": give how many times each case runs (N), or at most N runs until it passes "
           "(until-pass:N) or until it fails (until-fail:N), N from 1 up to 100000";
  };
  // Limits are tried just outside the range: 0 workers where 1 is the least, -1 retries where 0 is
  // allowed, and until-pass:100001 where 100000 is the most.
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      {{"--case-timeout", "0"},
       "--case-timeout 0s: the time limit of an attempt must be positive, such as "
       "--case-timeout 10m"},
      {{"--case-timeout=-1s"},
       "--case-timeout -1s: the time limit of an attempt must be positive, such as "
       "--case-timeout 10m"},
      {{"-j", "0"}, "-j 0: the number of workers must be at least 1, such as -j 4"},
      {{"-j=-2"}, "-j -2: the number of workers must be at least 1, such as -j 4"},
      {{"--retries", "-1"}, "--retries -1: give 0 (no retry) up to 100 further attempts"},
      {{"--repeat", "0"}, kRepeatHelp("\"0\"")},
      {{"--repeat", "until-pass:0"}, kRepeatHelp("\"until-pass:0\"")},
      {{"--repeat", "until-fail"}, kRepeatHelp("\"until-fail\"")},
      {{"--repeat", "until-pass:100001"}, kRepeatHelp("\"until-pass:100001\"")},
      {{"--repeat", "sometimes:3"}, kRepeatHelp("\"sometimes:3\"")},
      {{"--durations", "-1"},
       "--durations -1: give how many of the slowest case runs to list, such as --durations 10 "
       "(0 for all)"},
      {{"--query", "SELECT 1", "--durations", "3"}, "--durations applies to cases, not to --query"},
      {{"--query", "SELECT 1", "-j", "2"}, "--query runs on one instance: leave out -j"},
      {{"--query", "SELECT 1", "a.z"},
       "--query runs no cases: leave out the case names, --case-list and --rerun-failed"},
      {{"--query", "SELECT 1", "--case-list", "m.txt"},
       "--query runs no cases: leave out the case names, --case-list and --rerun-failed"},
      {{"--query", "SELECT 1", "--fail-fast"}, "--fail-fast applies to cases, not to --query"},
      {{"--query", "SELECT 1", "--run-disabled"},
       "--run-disabled applies to cases, not to --query"},
  };
  for (const auto& c : cases) {
    Outcome o = run(caseArgs(c.extra));
    EXPECT_EQ(o.status, 2) << c.message;
    EXPECT_EQ(o.err, c.message + "\n");
    EXPECT_FALSE(rec_.called);
  }
}

TEST_F(RunMainTest, ListModeNeedsOnlyTheSelection) {
  // The comment line is skipped and "a/" takes in the cases of suite a, so this list means x and
  // then a.z.
  t_.write("lists/m.txt", "x\n# c\na/\n");
  Outcome o = run({"--list-cases", "--test-root", root_});
  EXPECT_EQ(o.status, 0);
  // Without selectors the cases come sorted by name. A manifest or names on the command line keep
  // the order in which they were given, as the next two calls show.
  EXPECT_EQ(o.out, "a.z\nx\n");
  EXPECT_EQ(o.err, "");
  // Long options are also accepted with a single dash, and with their value after an equals sign.
  o = run({"-list-cases", "-test-root=" + root_, "--case-list", "lists/m.txt"});
  EXPECT_EQ(o.out, "x\na.z\n");
  o = run({"--list-cases", "--test-root", root_, "x", "a.z"});
  EXPECT_EQ(o.out, "x\na.z\n");
  EXPECT_EQ(o.status, 0);
  // A listing needs neither --dovrix nor --run-dir, and it makes no run directory.
  EXPECT_FALSE(rec_.called);
  EXPECT_TRUE(runDirsEmpty());
}

TEST_F(RunMainTest, CaseModeFillsTheSetupFromTheConfiguration) {
  // Init files must exist before the run is accepted. This one is named relative to the test root
  // in the configuration, the other by its absolute path.
  t_.write("setup.sql");
  t_.write("vantrel.yaml",
           "user: tester\npassword: pw\ninit-files: [setup.sql, " + t_.write("abs/x.sql") +
               "]\n"
               "ignore-trailing-space: true\nscore-result-decimals: 2\n"
               "suite-score-result-decimals: {a: 5}\nsuite-session-sql: {a: SET @x = 1}\n");
  // Together with the second reading of the clock below, this brackets the start time that runMain
  // puts into the setup.
  const auto before = base::Clock::now();
  Outcome o = run(
      caseArgs({"-j", "3", "--case-timeout", "90s", "--parameter", "b=2", "--parameter", "a=1"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "");
  ASSERT_TRUE(rec_.called);
  EXPECT_EQ(rec_.executable, exe_);
  EXPECT_EQ(rec_.workers, 3);
  // The query has this value in a case run too, where no --query was given.
  EXPECT_EQ(rec_.query, "SELECT 1");
  // A suite's files lie under cases/a/t and cases/a/r, those of a case without a suite directly
  // under cases/t and cases/r.
  EXPECT_THAT(
      rec_.cases,
      ElementsAre(SelectedCase{"a.z", root_ + "/cases/a/t/z.test", root_ + "/cases/a/r/z.result"},
                  SelectedCase{"x", root_ + "/cases/t/x.test", root_ + "/cases/r/x.result"}));
  const CaseSetup& s = rec_.setup;
  // Parameters stay in the order given and are not sorted by name.
  EXPECT_THAT(s.parameters, ElementsAre("b=2", "a=1"));
  EXPECT_EQ(s.timeout, 90s);
  EXPECT_EQ(s.testRoot, root_);
  EXPECT_LE(before, s.started);
  EXPECT_LE(s.started, base::Clock::now());
  EXPECT_TRUE(s.compare.ignoreTrailingSpace);
  // The general number of decimals and the one for suite a are handed over side by side; the
  // suite's 5 does not replace the 2 here.
  EXPECT_EQ(s.compare.scoreDecimals, 2);
  EXPECT_THAT(s.suiteScoreDecimals, ElementsAre(Pair("a", 5)));
  EXPECT_THAT(s.sessionInit, ElementsAre(Pair("a", "SET @x = 1")));
  EXPECT_THAT(s.files, ElementsAre(root_ + "/setup.sql", root_ + "/abs/x.sql"));
  EXPECT_EQ(s.user, "tester");
  EXPECT_EQ(s.password, "pw");
  // The run directory existed privately during the run and is gone after it.
  EXPECT_TRUE(rec_.runDirExisted);
  EXPECT_EQ(rec_.runDirMode, 0700u);
  // The directory is a new one inside --run-dir, not --run-dir itself, which is still there and
  // empty afterwards.
  EXPECT_THAT(rec_.runDir, StartsWith(runs_ + "/vantrel-"));
  EXPECT_TRUE(runDirsEmpty());
}

TEST_F(RunMainTest, GivenOptionsOverrideTheConfiguration) {
  // Every entry must be a file; "a.sql,," names the test root itself.
  Outcome refused = run(caseArgs({"--init-files", "a.sql,,x.sql"}));
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, "init file \"" + root_ +
                             "/a.sql\": no such file or directory; fix init-files in vantrel.yaml "
                             "or --init-files (paths are relative to the test root)\n");
  t_.write("a.sql");
  // The list splits into "a.sql", "" and "x.sql". Now that a.sql exists, the empty entry is the
  // first bad one: joined to the test root it names a directory. x.sql is missing as well but
  // comes later.
  refused = run(caseArgs({"--init-files", "a.sql,,x.sql"}));
  EXPECT_EQ(refused.err, "init file \"" + root_ +
                             "\": not a regular file; fix init-files in vantrel.yaml or "
                             "--init-files (paths are relative to the test root)\n");
  EXPECT_FALSE(rec_.called);
  // setup.sql does not exist yet. The next run passes all the same, because --init-files replaces
  // the configured list instead of adding to it.
  t_.write("vantrel.yaml",
           "user: tester\npassword: pw\ninit-files: [setup.sql]\nignore-trailing-space: true\n");
  Outcome o = run(caseArgs({"--user", "root", "--password=", "--ignore-trailing-space=false",
                            "--init-files", "a.sql," + t_.write("b.sql"), "x"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(rec_.setup.user, "root");  // given with its default value, still an override
  // An empty password on the command line is a given value, so it beats the configured "pw".
  EXPECT_EQ(rec_.setup.password, "");
  EXPECT_FALSE(rec_.setup.compare.ignoreTrailingSpace);
  EXPECT_THAT(rec_.setup.files, ElementsAre(root_ + "/a.sql", root_ + "/b.sql"));
  EXPECT_THAT(rec_.cases, ElementsAre(SelectedCase{"x", root_ + "/cases/t/x.test",
                                                   root_ + "/cases/r/x.result"}));

  // An empty --init-files means no init files, whereas leaving the option out means the configured
  // ones. The settings not given here come from vantrel.yaml again.
  o = run(caseArgs({"--init-files="}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(rec_.setup.files, IsEmpty());
  EXPECT_EQ(rec_.setup.user, "tester");
  EXPECT_TRUE(rec_.setup.compare.ignoreTrailingSpace);

  // A manifest instead of positional selectors.
  t_.write("lists/m.txt", "x\n");
  // The next run has no --init-files, so the configured setup.sql is used and has to exist by now.
  t_.write("setup.sql");
  o = run(caseArgs({"--case-list", "lists/m.txt"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(rec_.cases.size(), 1u);
}

TEST_F(RunMainTest, RelativePathsAreMadeAbsolute) {
  // The working directory belongs to the whole process, so it is saved here and set back before
  // the run's outcome is checked: a failing ASSERT returns at once and would leave later tests in
  // a tree that is gone. With a null buffer getcwd allocates the string, hence the free.
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  Outcome o = run({"--dovrix", "bin/dovrix", "--run-dir", "runs", "--test-root", ".", "x"});
  ASSERT_EQ(::chdir(cwd), 0);
  free(cwd);
  ASSERT_EQ(o.status, 0) << o.err;
  // Each relative path, the executable, the run directory and the test root, must arrive absolute,
  // and "." must not remain as a part of any path.
  EXPECT_EQ(rec_.executable, exe_);
  EXPECT_EQ(rec_.setup.testRoot, root_);
  EXPECT_EQ(rec_.cases.at(0).test, root_ + "/cases/t/x.test");
  EXPECT_THAT(rec_.runDir, StartsWith(runs_ + "/vantrel-"));
}

TEST_F(RunMainTest, QueryModeSkipsConfigurationAndSelection) {
  // A case run would refuse this file, so status 0 shows that query mode does not depend on it.
  t_.write("vantrel.yaml", "nonsense: [\n");
  Outcome o = run(caseArgs({"--query", "SELECT 2", "--parameter", "k=v"}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(rec_.query, "SELECT 2");
  EXPECT_THAT(rec_.cases, IsEmpty());
  // Parameters still apply, since they are meant for the server and not for the cases.
  EXPECT_THAT(rec_.setup.parameters, ElementsAre("k=v"));
  EXPECT_EQ(rec_.setup.user, "");  // not filled in query mode
  EXPECT_THAT(rec_.setup.files, IsEmpty());
  EXPECT_TRUE(runDirsEmpty());
}

TEST_F(RunMainTest, FailedRuns) {
  // Only cases failed and nothing was left: no message, no empty directory.
  Outcome o = run(caseArgs(), errCasesFailed());
  // Failed cases alone give status 1 without a message from runMain.
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "");
  EXPECT_FALSE(std::filesystem::exists(rec_.runDir));
  // With something to triage the directory stays and is named.
  leaveFile_ = true;
  // The same error as before; the file left by the callback is what makes the difference between
  // silence and the "kept for triage" line.
  o = run(caseArgs(), errCasesFailed());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "kept for triage: " + rec_.runDir + "\n");
  EXPECT_TRUE(std::filesystem::is_directory(rec_.runDir));
  std::filesystem::remove_all(rec_.runDir);

  // Any other error, also one that merely wraps errCasesFailed, is reported.
  for (const base::Error& e :
       {base::Error::joined({base::Error("interrupted"), base::Error("worker 1 failed")}),
        base::wrapf(errCasesFailed(), "pool: {}", errCasesFailed())}) {
    o = run(caseArgs(), e);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "vantrel: " + e.text() + " (run directory " + rec_.runDir + ")\n");
    EXPECT_TRUE(std::filesystem::is_directory(rec_.runDir));
    // Removed by hand, because runMain keeps the directory of a failed run that contains
    // something.
    std::filesystem::remove_all(rec_.runDir);
  }
  leaveFile_ = false;
  o = run(caseArgs(), base::Error("worker 1 failed"));
  // With nothing left behind there is no directory to point to, so the message has no "(run
  // directory ...)" part.
  EXPECT_EQ(o.err, "vantrel: worker 1 failed\n");

  // A missing run directory is found before anything starts.
  o = run(caseArgs({"--run-dir", root_ + "/missing"}));
  // Found before the run, so it counts as a refused argument with status 2 and not as a failed
  // run.
  EXPECT_EQ(o.status, 2);
  EXPECT_FALSE(rec_.called);
  EXPECT_EQ(o.err, "--run-dir \"" + root_ +
                       "/missing\": no such directory; create it first (mkdir -p " + root_ +
                       "/missing) or name an existing one\n");
}

TEST_F(RunMainTest, RunSettingsFromTheCommandLineOrTheConfiguration) {
  // Without --run-dir: a private directory under $TMPDIR, gone after a pass,
  // kept and named after a failure that left something.
  const std::string tmp = t_.mkdir("tmp");
  // The lambda holds its own copy of the path, so the pointer it returns is valid as long as the
  // lambda is. Any other variable reads as unset, which keeps the real environment out of this
  // test.
  env_ = [tmp](const char* name) -> const char* {
    return std::string_view(name) == "TMPDIR" ? tmp.c_str() : nullptr;
  };
  // Leaves out --run-dir on purpose: caseArgs would give one, and it would override both TMPDIR
  // and vantrel.yaml.
  const std::vector<std::string> bare = {"--dovrix", exe_, "--test-root", root_, "x"};
  Outcome o = run(bare);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(rec_.runDir, StartsWith(tmp + "/vantrel-"));
  EXPECT_EQ(rec_.runDirMode, 0700u);
  EXPECT_FALSE(std::filesystem::exists(rec_.runDir));
  leaveFile_ = true;
  o = run(bare, errCasesFailed());
  EXPECT_EQ(o.err, "kept for triage: " + rec_.runDir + "\n");
  EXPECT_TRUE(std::filesystem::is_directory(rec_.runDir));
  leaveFile_ = false;
  EXPECT_EQ(rec_.setup.durations, -1);  // none asked for
  EXPECT_EQ(rec_.setup.repeat.mode, RepeatMode::kTimes);

  // vantrel.yaml's settings, and the command line's over them.
  t_.mkdir("yruns");
  t_.write("vantrel.yaml", "run-dir: yruns\ndurations: 4\nrepeat: until-pass:3\n");
  o = run(bare);
  ASSERT_EQ(o.status, 0) << o.err;
  // A relative run-dir in vantrel.yaml starts from the test root, and it takes precedence over
  // TMPDIR, which is still set.
  EXPECT_THAT(rec_.runDir, StartsWith(root_ + "/yruns/vantrel-"));
  EXPECT_EQ(rec_.setup.durations, 4);
  EXPECT_EQ(rec_.setup.repeat.mode, RepeatMode::kUntilPass);
  EXPECT_EQ(rec_.setup.repeat.runs, 3);
  // The number of retries when none is asked for; until-fail below changes it to 0.
  EXPECT_EQ(rec_.setup.retries, 1);
  o = run(caseArgs({"--durations", "0", "--repeat", "until-fail:5", "x"}));
  ASSERT_EQ(o.status, 0) << o.err;
  // The configuration still says yruns, durations 4 and until-pass:3, so these values can come
  // from the command line alone.
  EXPECT_THAT(rec_.runDir, StartsWith(runs_ + "/vantrel-"));
  EXPECT_EQ(rec_.setup.durations, 0);
  EXPECT_EQ(rec_.setup.repeat.mode, RepeatMode::kUntilFail);
  EXPECT_EQ(rec_.setup.repeat.runs, 5);
  EXPECT_EQ(rec_.setup.retries, 0);  // a retry would hide the failure sought
  o = run(caseArgs({"--repeat", "until-fail:5", "--retries", "2", "x"}));
  // The 0 for until-fail is a default: a number given with --retries is respected.
  EXPECT_EQ(rec_.setup.retries, 2);

  struct Bad {
    std::string yaml, message;
  } bad[] = {
      {"repeat: until-fail:0\n",
       "vantrel.yaml: line 1: repeat \"until-fail:0\": give how many times each case runs (N), "
       "or at most N runs until it passes (until-pass:N) or until it fails (until-fail:N), N "
       "from 1 up to 100000"},
      {"durations: -2\n", "vantrel.yaml: line 1: durations must be 0 (all) or more"},
      {"run-dir: nowhere\n", "vantrel.yaml: run-dir \"" + root_ +
                                 "/nowhere\": no such directory; create it first (mkdir -p " +
                                 root_ + "/nowhere) or name an existing one"},
  };
  // Uses the bare arguments again, since a --run-dir on the command line would override the faulty
  // one in the file.
  for (const Bad& b : bad) {
    t_.write("vantrel.yaml", b.yaml);
    o = run(bare);
    EXPECT_EQ(o.status, 2) << b.yaml;
    EXPECT_EQ(o.err, b.message + "\n");
    EXPECT_FALSE(rec_.called);
  }
}

TEST_F(RunMainTest, SignalCancelsTheRunAndIsReleasedAfterIt) {
  leaveFile_ = true;
  // The signal goes to the test's own process, so runMain must have arranged to receive it before
  // it calls the callback; by default SIGINT would end the test program.
  Outcome o = run(caseArgs(), base::ok(), [](const base::Context& ctx) -> base::Status {
    ::kill(::getpid(), SIGINT);
    // Waits for the cancellation to arrive, which need not have happened when kill returns. The 30
    // seconds are an upper bound, so that a lost signal fails the test instead of hanging it.
    auto polled = ctx.poll(ctx.cancelFd(), POLLIN, base::Clock::now() + 30s);
    if (!polled) return polled.error();
    // A second signal has no further effect.
    ::kill(::getpid(), SIGTERM);
    if (auto e = ctx.err()) return *e;
    // Reached when the wait ended without a cancelled context; its text differs from the one
    // expected below, so the test fails.
    return base::Error("not cancelled");
  });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "vantrel: context canceled (run directory " + rec_.runDir + ")\n");
  sigset_t mask;
  // With a null set the call changes nothing and just reads the thread's mask. A signal still
  // blocked here would no longer stop the program after runMain returned.
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
  EXPECT_FALSE(sigismember(&mask, SIGINT));
  EXPECT_FALSE(sigismember(&mask, SIGTERM));
  EXPECT_FALSE(sigismember(&mask, SIGHUP));
}

TEST_F(RunMainTest, HangupCancelsTheRunLikeTerminate) {
  leaveFile_ = true;
  Outcome o = run(caseArgs(), base::ok(), [](const base::Context& ctx) -> base::Status {
    ::kill(::getpid(), SIGHUP);
    // The same bounded wait as for SIGINT: a hangup has to reach the run through the context as
    // well.
    auto polled = ctx.poll(ctx.cancelFd(), POLLIN, base::Clock::now() + 30s);
    if (!polled) return polled.error();
    if (auto e = ctx.err()) return *e;
    return base::Error("not cancelled");
  });
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "vantrel: context canceled (run directory " + rec_.runDir + ")\n");
}

TEST_F(RunMainTest, ConfiguredParametersComeBeforeTheCommandLine) {
  t_.write("vantrel.yaml", "parameters: [a=1, 'b=x:y']\n");
  Outcome o = run(caseArgs({"--parameter", "a=2"}));
  ASSERT_EQ(o.status, 0) << o.err;
  // Both values of a stay in the list, the configured one first; runMain does not merge entries of
  // the same name.
  EXPECT_THAT(rec_.setup.parameters, ElementsAre("a=1", "b=x:y", "a=2"));

  t_.write("vantrel.yaml", "parameters:\n  - a=1\n  - =novalue\n");
  o = run(caseArgs());
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err,
            "vantrel.yaml: line 3: invalid dovrix parameter \"=novalue\", expected name=value\n");
  EXPECT_FALSE(rec_.called);
}

TEST_F(RunMainTest, AFailedListWriteIsAFailedRun) {
  // Linux's /dev/full accepts being opened, but each write to it fails with "no space left on
  // device".
  base::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  std::ostringstream out, err;
  // Calls runMain directly, because run() passes no descriptor for standard output and its string
  // stream would not fail.
  int status = runMain({"--list-cases", "--test-root", root_}, ProgramIo{out, err, full.get(), -1});
  // The arguments were fine and the work failed, so this is status 1 and not 2.
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.str(), "vantrel: write standard output: no space left on device\n");
}

TEST_F(RunMainTest, ControlCharactersInMessagesAreEscaped) {
  leaveFile_ = true;
  Outcome o = run(caseArgs(), base::Error("server said \x1b[2Jboom\r\nsecond line"));
  EXPECT_EQ(o.status, 1);
  // The escape character and the carriage return are spelled out, while the line feed stays as it
  // is, so that a message of several lines remains readable.
  EXPECT_EQ(o.err, "vantrel: server said \\x1b[2Jboom\\r\nsecond line (run directory " +
                       rec_.runDir + ")\n");
  std::filesystem::remove_all(rec_.runDir);
}

}  // namespace
}  // namespace vantrel::driver
