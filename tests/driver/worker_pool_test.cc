// The worker pool against a scripted backend: no server, no interpreter, only
// the pool's own decisions (statuses, retries, rejects, reports, summary).
#include "driver/pool/worker_pool.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "base/paths.h"
#include "base/text.h"
#include "casescript/script/script_errors.h"
#include "driver/report/rerun_state.h"
#include "junit_check_util.h"
#include "temp_tree_util.h"

namespace vantrel::driver {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempTree;
using namespace std::chrono_literals;

// What a scripted attempt does: write `output` (when set) to the output file
// and return `result`; `action` runs first when set.
struct Attempt {
  // The default attempt passes and writes no output file. It is what {} means in a scripted list,
  // and what runCase plays once a case's list is used up.
  Attempt() = default;
  // Not explicit, so that nested braces can build a queue: {{mismatch("first\n"), "out 1\n"}, {}}
  // is a failed attempt with output followed by a passing one.
  Attempt(base::Status r, std::optional<std::string> out = std::nullopt,  // NOLINT
          std::function<void(const base::Context&)> act = nullptr)
      : result(std::move(r)), output(std::move(out)), action(std::move(act)) {}
  base::Status result = base::ok();
  // Unset leaves no output file at all; an empty string makes runCase create an empty file.
  std::optional<std::string> output;
  std::function<void(const base::Context&)> action;
};

// A server that exists only as an address. The address carries the number of the start that made
// it, so "/fake/2" in serverOfCase means that the attempt ran on the second instance asked for. A
// test can thus tell whether an instance was kept or replaced between two attempts.
class FakeServer : public CaseServer {
 public:
  FakeServer(int id, std::function<void()> onFailureClose)
      : onFailureClose_(std::move(onFailureClose)) {
    settings_.address = "/fake/" + std::to_string(id);
  }
  const mysql::ConnectionSettings& settings() const override { return settings_; }
  base::Status close() override { return base::ok(); }
  base::Status closeAfterFailure() override {
    // The hook lets a test act in the middle of a teardown, such as cancelling the run at that
    // moment. An ordinary close() does not call it.
    if (onFailureClose_) onFailureClose_();
    return base::ok();
  }

 private:
  mysql::ConnectionSettings settings_;
  std::function<void()> onFailureClose_;
};

// A backend that plays scripted attempts per case name and records calls.
struct Script {
  // Guards the records below, because several workers call the backend at the same time. The
  // scripted functions and actions are called without it, so they may sleep, wait for another
  // worker or take the lock themselves.
  std::mutex mu;
  // Each attempt takes the front entry of its case's queue. The key is the bare case name without
  // suite or extension, so cases of the same name in two suites would share a queue.
  std::map<std::string, std::deque<Attempt>> attempts;  // by case name
  // Start numbers count from 1 and go on rising over all runs of one test. A refused start uses up
  // its number too: when start 2 fails, the next server is "/fake/3".
  std::function<base::Status(int startNumber)> startResult = [](int) { return base::ok(); };
  // How long the start with that number takes; it ends early with the context.
  std::function<base::Duration(int startNumber)> startTakes = [](int) { return base::Duration{}; };
  std::vector<std::string> startEnds;  // "ok" or the context error, per start taking time
  // Answers at once by default. A replacement gets the pool's context and can sleep on it to play
  // a server that never becomes ready.
  std::function<base::Result<std::string>(const base::Context&)> port =
      [](const base::Context&) -> base::Result<std::string> { return std::string("3306"); };
  std::function<void()> onFailureClose;
  // Counts the starts asked for, including refused and cancelled ones. The starts= of the summary
  // line leaves those out, so the two numbers may differ.
  int starts = 0;
  std::vector<casescript::CaseRequest> requests;
  std::vector<std::string> initialized;                   // database of every initialize call
  std::vector<std::string> serverOfCase;                  // "name@address" per attempt
  std::vector<std::vector<std::string>> startParameters;  // per start
  int leftoverOutputs = 0;                                // attempts that found an old output file
  // What the state check finds after each case, by case name; baselines taken.
  std::map<std::string, std::vector<StateChange>> leaves;
  int baselines = 0;

  // Makes the callbacks through which the pool reaches its servers. They capture this, so the
  // Script must outlive the pool run. Nothing is reset here: counters, records and unplayed
  // attempts carry over when a test runs the pool a second time.
  WorkerBackend backend() {
    WorkerBackend b;
    b.start = [this](const base::Context& ctx, const std::string&, const std::string& dir,
                     const std::vector<std::string>& parameters)
        -> base::Result<std::unique_ptr<CaseServer>> {
      int n;
      {
        // Number and parameters are taken under one lock, so startParameters[n - 1] belongs to
        // start n even when workers start together. The lock ends with this block, before the
        // simulated start time, so that starts can overlap.
        std::lock_guard lock(mu);
        n = ++starts;
        startParameters.push_back(parameters);
      }
      struct stat st;
      // EXPECT_EQ and not ASSERT_EQ, because a fatal assertion can only be used in a function that
      // returns void.
      EXPECT_EQ(::stat(dir.c_str(), &st), 0) << "the worker directory exists before the start";
      if (const base::Duration takes = startTakes(n); takes > base::Duration{}) {
        // The sleep ends early with an error when the context is cancelled or times out. That
        // outcome is recorded before VT_TRY hands it back; the other way round an abandoned start
        // would leave no trace in startEnds.
        base::Status slept = ctx.sleep(takes);
        std::lock_guard lock(mu);
        startEnds.push_back(slept ? "ok" : slept.error().text());
        VT_TRY(slept);
      }
      // A scripted refusal comes after the start time has passed, as with a server that comes up
      // slowly and then gives up.
      VT_TRY(startResult(n));
      return std::unique_ptr<CaseServer>(std::make_unique<FakeServer>(n, onFailureClose));
    };
    b.sqlPort = [this](const base::Context& ctx, const mysql::ConnectionSettings&) {
      return port(ctx);
    };
    // Called for a new instance, not for each case, which the tests see from the number of entries
    // in initialized.
    b.initialize = [this](const base::Context&, const mysql::ConnectionSettings& s,
                          const std::vector<std::string>&) {
      std::lock_guard lock(mu);
      initialized.push_back(s.database);
      return base::ok();
    };
    // Plays one attempt in a fixed order: record the request, take the next scripted attempt, run
    // its action, write its output, return its result.
    b.runCase = [this](const base::Context& ctx,
                       const casescript::CaseRequest& req) -> base::Status {
      Attempt a;
      {
        std::lock_guard lock(mu);
        requests.push_back(req);
        struct stat st;
        // Looked at before this attempt writes anything, so a file found here was left by an
        // earlier attempt.
        if (::stat(req.outputFile.c_str(), &st) == 0) ++leftoverOutputs;
        serverOfCase.push_back(base::baseName(req.testFile) + "@" + req.settings.address);
        std::string name = base::baseName(req.testFile);
        // Everything from the last dot on is cut, so "m.test" finds the queue "m". An unknown name
        // gets an empty queue and thereby a passing attempt.
        auto& queue = attempts[name.substr(0, name.rfind('.'))];
        if (!queue.empty()) {
          a = queue.front();
          queue.pop_front();
        }
      }
      // Must run without the lock: some actions wait until other cases or starts are under way,
      // and those need the lock to get that far.
      if (a.action) a.action(ctx);
      // The temporary stream is closed at the end of the statement, so the pool finds the complete
      // file when the attempt returns. The output is written for failing attempts too, since
      // rejects are made from it.
      if (a.output) std::ofstream(req.outputFile, std::ios::binary) << *a.output;
      return a.result;
    };
    // The snapshot is empty because stateChanges ignores it; what a case left behind comes from
    // the script alone. Only the number of baselines matters to the tests.
    b.stateBaseline = [this](const base::Context&, const mysql::ConnectionSettings&,
                             const std::vector<StateQuery>&) -> base::Result<StateSnapshot> {
      std::lock_guard lock(mu);
      ++baselines;
      return StateSnapshot{};
    };
    // Finds the case through the last recorded attempt: "leaky.test@/fake/1" up to its first dot
    // is "leaky". This holds only while a single worker runs, so a test that fills leaves must use
    // one worker. The entry is not used up, so each further attempt of that case leaves the same
    // state again.
    b.stateChanges = [this](const base::Context&, const mysql::ConnectionSettings&,
                            const StateSnapshot&, const StateCheckSettings&,
                            StateMarks&) -> base::Result<std::vector<StateChange>> {
      std::lock_guard lock(mu);
      const std::string& last = serverOfCase.back();
      return leaves[last.substr(0, last.find('.'))];
    };
    return b;
  }
};

// The names in `dir`, sorted.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // A directory iterator gives no fixed order, and the tests compare the names with ElementsAre.
  std::sort(names.begin(), names.end());
  return names;
}

base::Error mismatch(const std::string& actual) {
  return base::wrapPrefix(casescript::resultMismatchError("x.result", 2, "two\n", actual),
                          "case: ");
}

// The status that runPool returned, next to all the text it wrote to its log.
struct PoolRun {
  base::Status result;
  std::string err;
};

// Puts a Script, a temporary test root and a CaseSetup together into one call of runPool. A test
// first creates its cases and adjusts setup_, policy_ and script_, then calls run() and compares
// the log, the script's records and the files that remain.
class WorkerPoolTest : public ::testing::Test {
 protected:
  // The run directory lies inside the test root. normalised() has to respect that when it replaces
  // the two paths.
  void SetUp() override {
    runDir_ = tree_.mkdir("run");
    setup_.timeout = 10s;
    setup_.testRoot = tree_.path();
    setup_.started = base::Clock::now();
    setup_.user = "tester";
  }

  // Creates the files of a case and returns its selection. ("s", "p") gives the name "s.p" with
  // cases/s/t/p.test and cases/s/r/p.result; an empty suite gives just "r" with cases/t/r.test and
  // cases/r/r.result.
  SelectedCase addCase(const std::string& suite, const std::string& name) {
    tree_.addCase(suite, name);
    const std::string dir = tree_.at(suite.empty() ? "cases" : "cases/" + suite);
    return {suite.empty() ? name : suite + "." + name, dir + "/t/" + name + ".test",
            dir + "/r/" + name + ".result"};
  }

  // Runs the pool once over `cases` and collects its log. The sink refers to the locals err and
  // mu, so it must not be called after runPool has returned.
  PoolRun run(const base::Context& ctx, const std::vector<SelectedCase>& cases, int workers,
              bool interactive = false) {
    std::string err;
    std::mutex mu;
    PoolEnvironment env{script_.backend(),
                        [&](std::string_view text) {
                          // Workers log from their own threads, and appending to one string from
                          // several threads at once would be a data race.
                          std::lock_guard lock(mu);
                          err.append(text);
                          return base::ok();
                        },
                        DisplayMode{interactive, false}, policy_};
    RunRequest request{ctx, "/bin/dovrix", runDir_, workers, "", cases, setup_, {}};
    base::Status st = runPool(request, env);
    return {std::move(st), err};
  }

  // The lines of `text` with the durations and the run directory replaced.
  std::vector<std::string> normalised(const std::string& text) {
    std::string s = std::regex_replace(text, std::regex("elapsed=[0-9.]+[a-zµ]+"), "elapsed=T");
    // The run directory must be replaced before the test root that contains it. Otherwise
    // "RUN/worker-1" would come out as "ROOT/run/worker-1" and no expected line would match.
    s = std::regex_replace(s, std::regex(runDir_), "RUN");
    // The slowest cases of a scripted run differ by microseconds.
    s = std::regex_replace(s, std::regex("\\[SLOWEST\\] [^\n]*"), "[SLOWEST] ...");
    s = std::regex_replace(s, std::regex(tree_.path()), "ROOT");
    auto lines = base::split(s, '\n');
    // Text that ends in a newline splits into one empty last element. Only that one is dropped, so
    // a blank line printed by the pool stays visible to the tests.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    // The header that opens every run (checked once, below).
    if (!lines.empty() && lines.front().starts_with("Running ")) lines.erase(lines.begin());
    return lines;
  }

  // Machine-independent: one instance first, then one start at a time.
  StartPolicy policy_{1, 1, 2.0};
  TempTree tree_;
  std::string runDir_;
  CaseSetup setup_;
  Script script_;
};

// One worker takes the cases in list order, so the complete log can be compared. Case p has no
// script and passes, k is skipped, e has a script error, m fails twice and r fails once before it
// passes.
TEST_F(WorkerPoolTest, StatusesRetriesAndReportsOfOneWorker) {
  auto p = addCase("s", "p");
  auto skip = addCase("s", "k");
  auto script = addCase("s", "e");
  auto twice = addCase("s", "m");
  auto once = addCase("", "r");
  script_.attempts["k"] = {{casescript::skipError("not today")}};
  // The raw escape byte must reach the log as the visible text \x1b. A script error is final at
  // once: e gets no second attempt.
  script_.attempts["e"] = {
      {base::wrapPrefix(casescript::scriptError("bad \x1b[2J command"), "e.test:1: ")}};
  script_.attempts["m"] = {{mismatch("first\n"), "out 1\n"}, {mismatch("second\n"), "out 2\n"}};
  script_.attempts["r"] = {{mismatch("three\n"), "r out\n"}, {}};

  PoolRun r = run(base::Context::background(), {p, skip, script, twice, once}, 1);
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().is(errCasesFailed()));
  EXPECT_EQ(r.result.error().text(), "cases failed");
  // The totals add up from the cases: p and r passed, e and m failed, k was skipped. Two cases
  // were retried, m and r, and only r recovered. The four starts are the first instance, the one
  // for the retry of m, the one for r after m had failed for good, and the one for the retry of r.
  EXPECT_THAT(normalised(r.err),
              ElementsAre("[RUN] [worker=1 s.p attempt=1] instance=RUN/worker-1",
                          "[PASS] [worker=1 s.p attempt=1]",
                          "[RUN] [worker=1 s.k attempt=1] instance=RUN/worker-1",
                          "[SKIP] [worker=1 s.k attempt=1] not today",
                          "[RUN] [worker=1 s.e attempt=1] instance=RUN/worker-1",
                          "[FAIL] [worker=1 s.e attempt=1] e.test:1: bad \\x1b[2J command",
                          "[RUN] [worker=1 s.m attempt=1] instance=RUN/worker-1",
                          "[RETRY] [worker=1 s.m attempt=1] elapsed=T reason: mismatch at line 2 "
                          "(instance kept: RUN/failed-w1-s.m-attempt1)",
                          "[RUN] [worker=1 s.m attempt=2] instance=RUN/worker-1",
                          "[FAIL] [worker=1 s.m attempt=2] (instance kept: "
                          "RUN/failed-w1-s.m-attempt2)",
                          "--- x.result", "+++ ROOT/rejects/s/m.reject", "@@ -2 +2 @@", "-two",
                          "+second", "[RUN] [worker=1 r attempt=1] instance=RUN/worker-1",
                          "[RETRY] [worker=1 r attempt=1] elapsed=T reason: mismatch at line 2 "
                          "(instance kept: RUN/failed-w1-r-attempt1)",
                          "[RUN] [worker=1 r attempt=2] instance=RUN/worker-1",
                          "[PASS AFTER RETRY] [worker=1 r attempt=2]", "FAILS: s.e s.m",
                          "FLAKY: r (attempt 1: mismatch at line 2)", "PASSED AFTER RETRY: r",
                          "[SLOWEST] ...",
                          "[SUMMARY] total=5 passed=2 failed=2 skipped=1 interrupted=0 not_run=0 "
                          "startup_errors=0 retried=2 recovered=1 elapsed=T starts=4"));

  // The script error kept the instance; each other failure rebuilt it (for a
  // retry at once, after a second failure lazily for the next case).
  EXPECT_THAT(script_.serverOfCase,
              ElementsAre("p.test@/fake/1", "k.test@/fake/1", "e.test@/fake/1", "m.test@/fake/1",
                          "m.test@/fake/2", "r.test@/fake/3", "r.test@/fake/4"));
  // The rejects hold the output of the last failed attempt of each case.
  // A case that passed on its retry has no reject left.
  std::ifstream m(tree_.at("rejects/s/m.reject"));
  std::string mText((std::istreambuf_iterator<char>(m)), {});
  // The second attempt's output has replaced that of the first, which was "out 1\n".
  EXPECT_EQ(mText, "out 2\n");
  EXPECT_FALSE(std::filesystem::exists(tree_.at("rejects/r.reject")));
  EXPECT_THAT(r.err, ::testing::StartsWith("Running 5 cases on 1 workers in " + runDir_ + "\n"));
  // A worker that ends cleanly has its directory removed in the background;
  // the directories of the failed attempts' instances are kept for triage,
  // never handed to the remover. Nothing else is left by the end of the run.
  EXPECT_THAT(entries(runDir_), ElementsAre("failed-w1-r-attempt1", "failed-w1-s.m-attempt1",
                                            "failed-w1-s.m-attempt2"));
}

TEST_F(WorkerPoolTest, CaseRequestsCarryTheSuiteSettings) {
  setup_.sessionInit["alpha"] = "SET @a = 1";
  // The suite's 3 decimals win over the general 2 set below, while ignoreTrailingSpace has no
  // suite value and applies to both cases.
  setup_.suiteScoreDecimals["alpha"] = 3;
  setup_.compare.scoreDecimals = 2;
  setup_.compare.ignoreTrailingSpace = true;
  setup_.files = {"/init.sql"};
  auto a = addCase("alpha", "x");
  // A nested suite is a suite of its own: "alpha/beta" inherits neither the session SQL nor the
  // decimals of "alpha", which the second request shows.
  auto b = addCase("alpha/beta", "y");
  PoolRun r = run(base::Context::background(), {a, b}, 1);
  ASSERT_TRUE(r.result) << r.result.error().text();
  // Fatal, because the requests are indexed right below.
  ASSERT_EQ(script_.requests.size(), 2u);
  const auto& first = script_.requests[0];
  EXPECT_EQ(first.port, "3306");
  EXPECT_EQ(first.settings.database, "test");
  EXPECT_TRUE(first.settings.multiStatements);
  EXPECT_EQ(first.settings.user, "tester");
  EXPECT_EQ(first.sessionSql, "SET @a = 1");
  EXPECT_EQ(first.options.scoreDecimals, 3);
  EXPECT_TRUE(first.options.ignoreTrailingSpace);
  EXPECT_EQ(first.outputFile, runDir_ + "/worker-1/case-output.tmp");
  EXPECT_EQ(first.testRoot, tree_.path());
  const auto& second = script_.requests[1];
  EXPECT_EQ(second.sessionSql, "");
  EXPECT_EQ(second.options.scoreDecimals, 2);
  // A single entry for two cases: the instance was initialized once, and with another database
  // than the "test" that the cases are given.
  EXPECT_THAT(script_.initialized, ElementsAre("tirnavale"));
}

// Both workers try and fail on their own, so there are two startup errors. No case was taken from
// the queue, which leaves all three as not run and none as failed.
TEST_F(WorkerPoolTest, RefusedStartsAreStartupErrorsOfEveryWorker) {
  script_.startResult = [](int) { return base::Error("invalid dovrix parameter \"x\""); };
  std::vector<SelectedCase> cases = {addCase("s", "a"), addCase("s", "b"), addCase("s", "c")};
  PoolRun r = run(base::Context::background(), cases, 2);
  ASSERT_FALSE(r.result);
  auto lines = base::split(r.result.error().text(), '\n');
  // The order in which the two workers fail is not fixed, so the lines are sorted before the
  // comparison.
  std::sort(lines.begin(), lines.end());
  EXPECT_THAT(
      lines,
      ElementsAre("worker 1 start " + runDir_ + "/worker-1: invalid dovrix parameter \"x\"",
                  "worker 2 start " + runDir_ + "/worker-2: invalid dovrix parameter \"x\""));
  EXPECT_THAT(normalised(r.err),
              ElementsAre("[SUMMARY] total=3 passed=0 failed=0 skipped=0 interrupted=0 "
                          "not_run=3 startup_errors=2 retried=0 recovered=0 elapsed=T starts=0"));
  // A failed worker keeps its directory for inspection.
  struct stat st;
  EXPECT_EQ(::stat((runDir_ + "/worker-1").c_str(), &st), 0);
}

// Start 1 succeeds and the case loses its connection; start 2, meant for the retry, is refused.
// The instance has only the run's own parameters, so the refusal counts against the worker: it
// ends and b is never run.
TEST_F(WorkerPoolTest, AFailedRebuildFailsTheCaseAndEndsTheWorker) {
  script_.startResult = [](int n) {
    return n == 2 ? base::Status(base::Error("no memory")) : base::ok();
  };
  auto a = addCase("s", "a");
  auto b = addCase("s", "b");
  script_.attempts["a"] = {{base::Error("connection lost")}};
  PoolRun r = run(base::Context::background(), {a, b}, 1);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text(),
            "s.a retry: worker 1 start " + runDir_ + "/worker-1: no memory");
  auto lines = normalised(r.err);
  EXPECT_THAT(lines, ::testing::Contains("[FAIL] [worker=1 s.a attempt=1] instance rebuild "
                                         "failed: worker 1 start RUN/worker-1: no memory"));
  // There is one failed case and one startup error. retried stays 0 because the second attempt
  // never began, and starts=1 leaves the refused start out.
  EXPECT_EQ(lines.back(),
            "[SUMMARY] total=2 passed=0 failed=1 skipped=0 interrupted=0 not_run=1 "
            "startup_errors=1 retried=0 recovered=0 elapsed=T starts=1");
}

// A retry whose instance cannot start again with the case's own options
// fails that case only; the worker goes on with the next one.
TEST_F(WorkerPoolTest, ARetryWhoseCaseOptionsNoLongerStartFailsOnlyThatCase) {
  auto f = addCase("s", "f");
  auto p = addCase("s", "p");
  // An .opt file beside the test gives the case server options of its own. That is what makes the
  // refused start a failure of this case instead of a startup error of the worker.
  tree_.write("cases/s/t/f.opt", "--flaky-option\n");
  script_.startResult = [](int n) {
    return n == 2 ? base::Status(base::Error("unknown option --flaky-option")) : base::ok();
  };
  script_.attempts["f"] = {{base::Error("connection lost")}};
  PoolRun r = run(base::Context::background(), {f, p}, 1);
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().is(errCasesFailed()));
  // Case f has no second attempt, since its rebuild was start 2 and failed. Case p then runs on
  // start 3, which no longer uses f's options.
  EXPECT_THAT(script_.serverOfCase, ElementsAre("f.test@/fake/1", "p.test@/fake/3"));
  const std::vector<std::string> lines = normalised(r.err);
  EXPECT_THAT(lines, Contains(StartsWith("[FAIL] [worker=1 s.f attempt=1] instance rebuild failed: "
                                         "instance start with the case's server options failed: "
                                         "unknown option --flaky-option")));
  EXPECT_THAT(lines, Contains("[PASS] [worker=1 s.p attempt=1]"));
  EXPECT_THAT(lines.back(), HasSubstr("passed=1 failed=1 "));
}

TEST_F(WorkerPoolTest, ASkipJoinedWithACleanUpErrorIsAFailure) {
  auto a = addCase("s", "a");
  // joinErrors gives an optional, which is dereferenced here because the list holds two errors.
  auto joined = *base::joinErrors(
      {casescript::skipError("later"), base::Error("remove case-files-1: permission denied")});
  // Scripted twice, because the pool treats the joined error as an ordinary failure and retries
  // it. With a single entry the second attempt would pass.
  script_.attempts["a"] = {{joined}, {joined}};
  PoolRun r = run(base::Context::background(), {a}, 1);
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().is(errCasesFailed()));
  auto lines = normalised(r.err);
  // The joined error spans two lines: the log line ends with the skip's text, and the clean-up
  // error follows on a line of its own, with the note on the kept instance behind it.
  EXPECT_THAT(lines,
              ::testing::Contains("[RETRY] [worker=1 s.a attempt=1] elapsed=T reason: later"));
  EXPECT_THAT(lines, ::testing::Contains("remove case-files-1: permission denied (instance kept: "
                                         "RUN/failed-w1-s.a-attempt1)"));
  // A single failed case is listed too.
  EXPECT_THAT(lines.back(), StartsWith("[SUMMARY] total=1 passed=0 failed=1 skipped=0"));
  EXPECT_THAT(lines, ::testing::Contains("FAILS: s.a"));
}

TEST_F(WorkerPoolTest, InterruptionLeavesInterruptedAndNotRunCases) {
  base::Context ctx = base::Context::background().withCancel();
  auto a = addCase("s", "a");
  auto b = addCase("s", "b");
  auto c = addCase("s", "c");
  // The first attempt is under way when the run is cancelled.
  script_.attempts["a"] = {
      {base::Error("killed"), std::nullopt, [ctx](const base::Context&) { ctx.cancel(); }}};
  // The action cancels a copy of ctx. Copies share their state, so the whole run is cancelled
  // while a is still under way.
  PoolRun r = run(ctx, {a, b, c}, 1, /*interactive=*/true);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text(), "interrupted");
  auto lines = normalised(r.err);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_THAT(r.err, StartsWith("Running 3 cases on 1 workers in "));
  // The blank line comes from the interactive display, which here precedes the closing lines.
  EXPECT_EQ(lines[lines.size() - 3], "");
  EXPECT_EQ(lines[lines.size() - 2], "[SLOWEST] ...");
  // Case a returns an error, yet counts as interrupted and not as failed, because the run was
  // cancelled before the attempt ended. b and c were still queued.
  EXPECT_THAT(lines.back(), HasSubstr("interrupted=1 not_run=2 startup_errors=0"));
}

// Here the attempt has already failed when the cancellation comes, so the case counts as failed,
// not as interrupted. What must not appear is a rebuild for the retry, nor an error about one.
TEST_F(WorkerPoolTest, CancellationRightAfterAFirstFailureEndsQuietly) {
  base::Context ctx = base::Context::background().withCancel();
  auto a = addCase("s", "a");
  script_.attempts["a"] = {{base::Error("connection lost")}};
  // The run is cancelled while the failed instance is torn down.
  script_.onFailureClose = [ctx] { ctx.cancel(); };
  PoolRun r = run(ctx, {a}, 1);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text(), "interrupted");
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("rebuild")));
  EXPECT_THAT(normalised(r.err).back(), HasSubstr("failed=1 skipped=0 interrupted=0 not_run=0 "
                                                  "startup_errors=0"));
}

TEST_F(WorkerPoolTest, APortQueryThatNeverAnswersIsAStartupError) {
  // Short, so that the test ends quickly: this timeout also bounds the wait for the port during a
  // worker's start.
  setup_.timeout = 50ms;
  script_.port = [](const base::Context& ctx) -> base::Result<std::string> {
    // Ends after about 50ms with the deadline error, which VT_TRY passes on. The "never" below
    // would only be returned after the full hour.
    VT_TRY(ctx.sleep(1h));
    return std::string("never");
  };
  PoolRun r = run(base::Context::background(), {addCase("s", "a")}, 1);
  ASSERT_FALSE(r.result);
  EXPECT_EQ(r.result.error().text(),
            "worker 1 start " + runDir_ + "/worker-1: context deadline exceeded");
  // The port query belongs to the start, so the case is not charged with a failure; it simply has
  // not run.
  EXPECT_THAT(r.err, HasSubstr("not_run=1 startup_errors=1"));
}

TEST_F(WorkerPoolTest, WorkersAreBoundedByTheCases) {
  std::vector<SelectedCase> cases = {addCase("s", "a"), addCase("s", "b"), addCase("s", "c")};
  // Every attempt waits until all three run at once: three workers, each on
  // an instance of its own.
  std::atomic<int> running = 0;
  // Holds each attempt until three have begun. The wait is limited to 500 steps of 10ms, about
  // five seconds, so a pool that uses fewer workers ends in a failed expectation instead of a
  // hang.
  auto together = [&](const base::Context& ctx) {
    ++running;
    for (int i = 0; i < 500 && running < 3 && !ctx.done(); ++i) (void)ctx.sleep(10ms);
  };
  for (const char* name : {"a", "b", "c"})
    script_.attempts[name] = {{base::ok(), std::nullopt, together}};
  // Eight workers are asked for, but three cases can occupy only three.
  PoolRun r = run(base::Context::background(), cases, 8, /*interactive=*/true);
  ASSERT_TRUE(r.result) << r.result.error().text();
  auto lines = normalised(r.err);
  EXPECT_THAT(r.err, StartsWith("Running 3 cases on 3 workers in "));
  // The counter is never decreased, so it gives the number of attempts begun. That each worker had
  // its own instance is shown by the number of starts.
  EXPECT_EQ(running, 3);
  EXPECT_EQ(script_.starts, 3);
  EXPECT_THAT(lines.back(), HasSubstr("total=3 passed=3"));
}

// Quick cases are done by the first instance long before another one could
// be up: the other workers never start one.
TEST_F(WorkerPoolTest, QuickCasesLeaveTheOtherWorkersWithoutInstances) {
  // Up to four starts may run at once here, so it is the cost estimate and not that limit that
  // holds the other workers back.
  policy_ = {1, 4, 2.0};
  // Long enough that thirty quick cases stay far below two starts' time
  // even on a loaded machine.
  script_.startTakes = [](int) { return 1s; };
  std::vector<SelectedCase> cases;
  // With one serving worker and 29 cases queued, another start pays off from about 2 * 1s * 1 / 29
  // = 69ms a case, by the rule worked out in DecideStartTest. The scripted cases do next to
  // nothing and stay far below that.
  for (int i = 0; i < 30; ++i) cases.push_back(addCase("s", "c" + std::to_string(i)));
  PoolRun r = run(base::Context::background(), cases, 4);
  ASSERT_TRUE(r.result) << r.result.error().text();
  EXPECT_EQ(script_.starts, 1);
  EXPECT_THAT(normalised(r.err).back(), HasSubstr("total=30 passed=30 failed=0"));
  // Neither the worker that ran the cases nor those that never started an instance leave a
  // directory behind.
  EXPECT_TRUE(std::filesystem::is_empty(runDir_));
}

// Slow cases keep the first instance busy for longer than a start takes:
// every worker gets an instance, without waiting for a case to finish.
TEST_F(WorkerPoolTest, SlowCasesBringEveryWorkerIn) {
  policy_ = {1, 4, 2.0};
  // Starts are cheap compared with cases that block, so by the same estimate each further instance
  // pays off.
  script_.startTakes = [](int) { return 10ms; };
  // A case lasts until four run at once (or, should the pool never get
  // there, for ten seconds): slow however fast the machine is.
  std::atomic<int> running = 0;
  std::atomic<bool> allFour = false;
  // allFour stays set once four attempts have overlapped, so the remaining four cases end at once
  // even though running drops again. Waiting on running itself could miss the moment or hold up
  // the last cases.
  auto slow = [&](const base::Context& ctx) {
    if (++running >= 4) allFour = true;
    for (int i = 0; i < 1000 && !allFour && !ctx.done(); ++i) (void)ctx.sleep(10ms);
    // Decreased at the end, so that running counts attempts in progress and not attempts begun.
    --running;
  };
  std::vector<SelectedCase> cases;
  for (int i = 0; i < 8; ++i) {
    const std::string name = "c" + std::to_string(i);
    cases.push_back(addCase("s", name));
    script_.attempts[name] = {{base::ok(), std::nullopt, slow}};
  }
  PoolRun r = run(base::Context::background(), cases, 4);
  ASSERT_TRUE(r.result) << r.result.error().text();
  EXPECT_TRUE(allFour);
  EXPECT_EQ(script_.starts, 4);
  std::set<std::string> servers;
  // Keeps only the part from '@' on, such as "@/fake/3". Four different values prove that each of
  // the four instances was given a case, not merely started.
  for (const std::string& ran : script_.serverOfCase) servers.insert(ran.substr(ran.find('@')));
  EXPECT_EQ(servers.size(), 4u);
}

// A start still under way when the last case is taken is cancelled: no
// startup error, no failed run, and its directory goes too.
TEST_F(WorkerPoolTest, AStartUnderWayWhenTheQueueDrainsIsAbandoned) {
  // The first wave is two instances, so both workers start at once without weighing costs.
  policy_ = {2, 2, 2.0};
  // Whichever worker gets number 1 is ready almost at once and runs both cases. The other start
  // would last an hour, so the test can only end soon if the pool cancels it.
  script_.startTakes = [](int n) { return n == 1 ? 1ms : 1h; };
  // The first case waits until the second start is under way.
  auto secondStartBegan = [this](const base::Context& ctx) {
    // Polls for at most 5000 steps of about 1ms. Without this wait the two cases could be done
    // before the second start had begun, and there would be nothing to abandon. The lock is held
    // only for the look at the counter, since the second start needs it to count itself.
    for (int i = 0; i < 5000 && !ctx.done(); ++i) {
      {
        std::lock_guard lock(script_.mu);
        if (script_.starts == 2) return;
      }
      (void)ctx.sleep(1ms);
    }
  };
  script_.attempts["a"] = {{base::ok(), std::nullopt, secondStartBegan}};
  PoolRun r = run(base::Context::background(), {addCase("s", "a"), addCase("s", "b")}, 2);
  ASSERT_TRUE(r.result) << r.result.error().text();
  EXPECT_EQ(script_.starts, 2);
  // The second entry is the cancelled start. It reached startEnds because the backend records the
  // outcome before passing the error on.
  EXPECT_THAT(script_.startEnds, ::testing::UnorderedElementsAre("ok", "context canceled"));
  EXPECT_THAT(normalised(r.err).back(),
              HasSubstr("total=2 passed=2 failed=0 skipped=0 interrupted=0 not_run=0 "
                        "startup_errors=0"));
  EXPECT_TRUE(std::filesystem::is_empty(runDir_));
}

// --fail-fast drains the queue: a worker waiting at the start gate ends
// without an instance, the cases still queued are not run, the failed
// instance's directory stays and the passing one's goes.
TEST_F(WorkerPoolTest, FailFastStopsTheQueueAndTheWaitingStarts) {
  setup_.failFast = true;
  // Without retries the first failed attempt of b is its final result, which is what triggers the
  // stop.
  setup_.retries = 0;
  setup_.rerunStateFile = tree_.at("state/failed");
  // Quick cases never pay off a second start: the second worker waits.
  policy_ = {1, 1, 2.0};
  script_.startTakes = [](int) { return 100ms; };
  std::vector<SelectedCase> cases = {addCase("s", "a"), addCase("s", "b"), addCase("s", "c"),
                                     addCase("s", "d")};
  script_.attempts["b"] = {{base::Error("connection lost")}};
  PoolRun r = run(base::Context::background(), cases, 2);
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().is(errCasesFailed()));
  EXPECT_EQ(script_.starts, 1);
  auto lines = normalised(r.err);
  // Case a passes and b fails, so the two cases left are c and d.
  EXPECT_THAT(lines, ::testing::Contains("--fail-fast: 2 cases not run after the first failure"));
  EXPECT_THAT(lines, ::testing::Contains("FAILS: s.b"));
  EXPECT_THAT(lines.back(), HasSubstr("total=4 passed=1 failed=1 skipped=0 interrupted=0 "
                                      "not_run=2 startup_errors=0"));
  // Either worker may win the first start, hence w[12]. It is the only directory left, so the
  // passing instance and the waiting worker have left none.
  EXPECT_THAT(entries(runDir_),
              ElementsAre(::testing::MatchesRegex("failed-w[12]-s\\.b-attempt1")));
  // The rerun state names the case that failed and not c and d, which were merely not run.
  auto kept = readRerunState(setup_.rerunStateFile, setup_.testRoot);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_THAT(*kept, ElementsAre("s.b"));
}

// A case's options come after the run's parameters and the suite's
// case-default options, and win over both; cases with equal options share an
// instance, taken ahead of the queue's order, and the others replace it.
TEST_F(WorkerPoolTest, CaseOptionsChooseAndShareInstances) {
  // Both of these are chosen so that x overrides them: max-connections replaces max_connections,
  // as dashes and underscores mean the same, and loose-innodb replaces loose-skip-innodb.
  setup_.parameters = {"a=1", "max_connections=5"};
  setup_.caseDefaultOptions = {"loose-skip-innodb"};
  auto x = addCase("s", "x");
  auto y = addCase("s", "y");
  auto z = addCase("s", "z");
  // Options may be separated by blanks or line ends. Their leading dashes are dropped, and
  // $MYSQLTEST_VARDIR becomes the directory of the worker that starts the server.
  const std::string opt =
      "--max-connections=9 --loose-innodb\n--general_log_file=$MYSQLTEST_VARDIR/g\n";
  tree_.write("cases/s/t/x.opt", opt);
  // The name-master.opt form is read like name.opt, so x and z have equal options although their
  // files are named differently.
  tree_.write("cases/s/t/z-master.opt", opt);
  PoolRun r = run(base::Context::background(), {x, y, z}, 1);
  ASSERT_TRUE(r.result) << r.result.error().text();
  // z moves ahead of y because the running instance already fits it. In list order x, y, z there
  // would have been three starts instead of two.
  EXPECT_THAT(script_.serverOfCase,
              ElementsAre("x.test@/fake/1", "z.test@/fake/1", "y.test@/fake/2"));
  ASSERT_EQ(script_.startParameters.size(), 2u);
  // Of the run's parameters only a=1 is left, as the case overrides the rest. secure_file_priv
  // stands at the end in both starts.
  EXPECT_THAT(script_.startParameters[0], ElementsAre("a=1", "max-connections=9", "loose-innodb",
                                                      "general_log_file=" + runDir_ + "/worker-1/g",
                                                      "secure_file_priv=" + runDir_ + "/worker-1"));
  // y has no options file, so its instance gets the run's parameters and the suite's default in
  // full; nothing of x remains.
  EXPECT_THAT(script_.startParameters[1],
              ElementsAre("a=1", "max_connections=5", "loose-skip-innodb",
                          "secure_file_priv=" + runDir_ + "/worker-1"));
  EXPECT_THAT(normalised(r.err).back(), EndsWith(" starts=2"));
}

// A case whose options cannot be passed is skipped without an instance; a
// start with a case's options that fails fails that case (and the next with
// the same options, without another start) and the worker goes on.
TEST_F(WorkerPoolTest, UnpassableOptionsSkipAndAFailedCaseStartFailsOnlyItsCases) {
  auto u = addCase("s", "u");
  auto f = addCase("s", "f");
  auto g = addCase("s", "g");
  auto p = addCase("s", "p");
  // The variable is not known to the pool, so this option cannot be turned into a server
  // parameter.
  tree_.write("cases/s/t/u.opt", "--plugin-load=$EXAMPLE_SO\n");
  tree_.write("cases/s/t/f.opt", "--bad\n");
  tree_.write("cases/s/t/g.opt", "--bad\n");
  // Start 1 is the one for f, because u is skipped before an instance is needed. Were g to try a
  // start of its own, that would be number 2 and succeed, and g would not fail.
  script_.startResult = [](int n) {
    return n == 1 ? base::Status(base::Error("unknown option --bad")) : base::ok();
  };
  PoolRun r = run(base::Context::background(), {u, f, g, p}, 1);
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().is(errCasesFailed()));
  EXPECT_THAT(script_.serverOfCase, ElementsAre("p.test@/fake/2"));
  const std::vector<std::string> lines = normalised(r.err);
  EXPECT_THAT(lines, Contains("[SKIP] [worker=1 s.u attempt=1] option --plugin-load=$EXAMPLE_SO: "
                              "unknown variable $EXAMPLE_SO"));
  EXPECT_THAT(lines, Contains(StartsWith("[FAIL] [worker=1 s.f attempt=1] instance start with the "
                                         "case's server options failed: unknown option --bad")));
  EXPECT_THAT(lines, Contains(StartsWith("[FAIL] [worker=1 s.g attempt=1] instance start with the "
                                         "case's server options failed: ")));
  // f and g failed and u was skipped. The refused start is charged to the cases, so startup_errors
  // stays 0, and only the start for p is counted.
  EXPECT_THAT(lines.back(), HasSubstr("failed=2 skipped=1 interrupted=0 not_run=0 "
                                      "startup_errors=0 "));
  EXPECT_THAT(lines.back(), EndsWith(" starts=1"));
}

// Further retries rebuild the instance each time, keeping every failed one;
// repeated runs are labelled, and --strict-retries fails the run for a pass
// that needed a retry.
TEST_F(WorkerPoolTest, RetriesAndRepeatsOnRebuiltInstances) {
  // Two retries allow three attempts per run of a case, which the script uses up in the first run.
  // The second run finds an empty queue and passes at once.
  setup_.retries = 2;
  setup_.repeat.runs = 2;
  setup_.strictRetries = true;
  auto a = addCase("s", "a");
  script_.attempts["a"] = {{base::Error("lost")}, {base::Error("lost again")}, {}};
  PoolRun r = run(base::Context::background(), {a}, 1);
  ASSERT_FALSE(r.result);
  // The summary shows two passes and no failure, so it is strictRetries alone that fails the run.
  EXPECT_TRUE(r.result.error().is(errCasesFailed()));
  // The total counts runs, so one case run twice gives total=2. retried=1 counts the first run
  // once although it needed two retries, and starts=3 is the first instance and two rebuilds.
  EXPECT_THAT(
      normalised(r.err),
      ElementsAre("[RUN] [worker=1 s.a run=1/2 attempt=1] instance=RUN/worker-1",
                  "[RETRY] [worker=1 s.a run=1/2 attempt=1] elapsed=T reason: lost (instance "
                  "kept: RUN/failed-w1-s.a-attempt1)",
                  "[RUN] [worker=1 s.a run=1/2 attempt=2] instance=RUN/worker-1",
                  "[RETRY] [worker=1 s.a run=1/2 attempt=2] elapsed=T reason: lost again "
                  "(instance kept: RUN/failed-w1-s.a-attempt2)",
                  "[RUN] [worker=1 s.a run=1/2 attempt=3] instance=RUN/worker-1",
                  "[PASS AFTER RETRY] [worker=1 s.a run=1/2 attempt=3]",
                  "[RUN] [worker=1 s.a run=2/2 attempt=1] instance=RUN/worker-1",
                  "[PASS] [worker=1 s.a run=2/2 attempt=1]", "FLAKY: s.a (attempt 1: lost)",
                  "PASSED AFTER RETRY: s.a", "--strict-retries: a pass after a retry fails the run",
                  "[SLOWEST] ...",
                  "[SUMMARY] total=2 passed=2 failed=0 skipped=0 interrupted=0 not_run=0 "
                  "startup_errors=0 retried=1 recovered=1 elapsed=T starts=3"));
  // The last two entries share an instance: after a pass, even one on a retry, the server is kept
  // for what follows.
  EXPECT_THAT(script_.serverOfCase,
              ElementsAre("a.test@/fake/1", "a.test@/fake/2", "a.test@/fake/3", "a.test@/fake/3"));
  EXPECT_THAT(entries(runDir_), ElementsAre("failed-w1-s.a-attempt1", "failed-w1-s.a-attempt2"));
}

// Runs until an outcome follow each other on the worker that ran the first,
// and stop at the outcome sought; only the deciding runs count at the end.
TEST_F(WorkerPoolTest, RepeatUntilPassOrFail) {
  setup_.retries = 0;
  setup_.failFast = true;  // a failed run with runs left is not a final failure
  setup_.repeat = {RepeatMode::kUntilPass, 3};
  auto a = addCase("s", "a");
  auto b = addCase("s", "b");
  // a fails on its first run and passes on its second, b passes on its first. That makes three
  // attempts, and the third run allowed to each is not used.
  script_.attempts["a"] = {{base::Error("lost")}, {}};
  script_.attempts["b"] = {{}};
  PoolRun r = run(base::Context::background(), {a, b}, 1);
  ASSERT_TRUE(r.result) << r.err;
  std::vector<std::string> lines = normalised(r.err);
  EXPECT_THAT(lines, Contains(StartsWith("[FAIL] [worker=1 s.a run=1/3 attempt=1] lost")));
  EXPECT_THAT(lines, Contains("[PASS] [worker=1 s.a run=2/3 attempt=1]"));
  EXPECT_THAT(lines, Contains("[REPEAT] s.a passed on run 2 of up to 3"));
  EXPECT_THAT(lines, Contains("[REPEAT] until-pass:3: 2 cases: 1 passed on the first run, 1 on a "
                              "later one, 0 in no run"));
  // Two and not three: the failed first run of a had runs left, so it does not count as a result.
  EXPECT_THAT(lines.back(), StartsWith("[SUMMARY] total=2 passed=2 failed=0 "));
  EXPECT_EQ(script_.serverOfCase.size(), 3u);

  // This part uses the same fixture again, so the records of the first run must be cleared. Start
  // numbers go on from where they were.
  setup_.repeat = {RepeatMode::kUntilFail, 4};
  setup_.failFast = false;
  script_.serverOfCase.clear();
  script_.attempts["a"] = {{}, {}, {}, {}};
  // The second run of b fails and ends its series, so the third entry is never played.
  script_.attempts["b"] = {{}, {base::Error("lost")}, {}};
  r = run(base::Context::background(), {a, b}, 1);
  ASSERT_FALSE(r.result);
  lines = normalised(r.err);
  EXPECT_THAT(lines, Contains("[REPEAT] s.b failed on run 2 of up to 4"));
  EXPECT_THAT(lines, Contains("FAILS: s.b"));
  // Until-fail counts each run: four passes of a, one pass of b and its failure make six.
  EXPECT_THAT(lines.back(), StartsWith("[SUMMARY] total=6 passed=5 failed=1 "));
  EXPECT_EQ(script_.serverOfCase.size(), 6u);
}

TEST_F(WorkerPoolTest, RecordModeWritesWhatRanToTheEndAndRefusesTheRest) {
  setup_.record = true;
  auto changed = addCase("s", "m");
  auto same = addCase("s", "p");
  auto lost = addCase("s", "e");
  auto skipped = addCase("s", "k");
  auto fresh = addCase("s", "n");
  // addCase has created a result file, and this case is meant to have none yet.
  ASSERT_EQ(::unlink(fresh.result.c_str()), 0);
  // Known contents, so that a result that was rewritten can be told from one that was left alone.
  for (const auto* c : {&changed, &same, &lost, &skipped})
    std::ofstream(c->result, std::ios::binary) << "old\n";
  // A mismatch means that the script ran to its end, so its output can be recorded. The lost
  // connection of e leaves only partial output, which must not replace the old result.
  script_.attempts["m"] = {{mismatch("new\n"), "new\n"}};
  // The second entry would let e pass if it were retried, so a retry would show both in the number
  // of requests and in the log.
  script_.attempts["e"] = {{base::Error("connection lost"), "partial\n"}, {}};
  script_.attempts["k"] = {{casescript::skipError("later")}};

  PoolRun r = run(base::Context::background(), {changed, same, lost, skipped, fresh}, 1);
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().is(errCasesFailed()));
  EXPECT_EQ(testing::readFile(changed.result), "new\n");
  // p passed its comparison, so its file stays as it is and is counted as unchanged.
  EXPECT_EQ(testing::readFile(same.result), "old\n");
  EXPECT_EQ(testing::readFile(lost.result), "old\n");
  EXPECT_EQ(testing::readFile(skipped.result), "old\n");
  // An empty output of a case without a result is recorded as an empty result.
  struct stat st;
  ASSERT_EQ(::stat(fresh.result.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Fatal, because the fifth request is indexed below.
  ASSERT_EQ(script_.requests.size(), 5u) << "no retry in record mode";
  // The recorded output file is gone before the next case creates its own.
  EXPECT_EQ(script_.leftoverOutputs, 0);
  // Without a result file the case is compared with an empty one, so that it can still run to its
  // end.
  EXPECT_EQ(script_.requests[4].resultFile, "/dev/null");
  EXPECT_EQ(script_.requests[0].resultFile, changed.result);
  // Recording kept the instance; the lost connection tore it down.
  EXPECT_THAT(script_.serverOfCase,
              ElementsAre("m.test@/fake/1", "p.test@/fake/1", "e.test@/fake/1", "k.test@/fake/2",
                          "n.test@/fake/2"));
  // A recorded case counts as passed, so m, p and n make three. written=2 stands for m and n,
  // unchanged=1 for p, and refused=2 for e and k. The two starts are the first instance and the
  // one after the lost connection.
  EXPECT_THAT(normalised(r.err),
              ElementsAre("[RUN] [worker=1 s.m attempt=1] instance=RUN/worker-1",
                          "[RECORDED] [worker=1 s.m attempt=1] ROOT/cases/s/r/m.result",
                          "[RUN] [worker=1 s.p attempt=1] instance=RUN/worker-1",
                          "[PASS] [worker=1 s.p attempt=1]",
                          "[RUN] [worker=1 s.e attempt=1] instance=RUN/worker-1",
                          "[FAIL] [worker=1 s.e attempt=1] connection lost (instance kept: "
                          "RUN/failed-w1-s.e-attempt1)",
                          "[RUN] [worker=1 s.k attempt=1] instance=RUN/worker-1",
                          "[SKIP] [worker=1 s.k attempt=1] later",
                          "[RUN] [worker=1 s.n attempt=1] instance=RUN/worker-1",
                          "[RECORDED] [worker=1 s.n attempt=1] ROOT/cases/s/r/n.result",
                          "FAILS: s.e", "NOT RECORDED: s.e s.k",
                          "[RECORD] written=2 unchanged=1 refused=2", "[SLOWEST] ...",
                          "[SUMMARY] total=5 passed=3 failed=1 skipped=1 interrupted=0 not_run=0 "
                          "startup_errors=0 retried=0 recovered=0 elapsed=T starts=2"));
  // The difference was recorded, not kept as a reject.
  EXPECT_NE(::stat(tree_.at("rejects/s/m.reject").c_str(), &st), 0);
}

TEST_F(WorkerPoolTest, TheJUnitReportMatchesTheSummary) {
  setup_.junitFile = tree_.at("report.xml");
  auto pass = addCase("s", "p");
  auto flaky = addCase("s", "r");
  auto fail = addCase("t", "f");
  auto skip = addCase("t", "k");
  // Three kinds of entries come out of these scripts: r recovers and becomes a flaky pass, f fails
  // for good after its retry, and k is skipped with a reason that needs escaping in XML.
  script_.attempts["r"] = {{mismatch("first\n"), "first\n"}, {}};
  script_.attempts["f"] = {{base::Error("server gone")}, {base::Error("server gone again")}};
  script_.attempts["k"] = {{casescript::skipError("no <engine>")}};
  PoolRun r = run(base::Context::background(), {pass, flaky, fail, skip}, 2);
  ASSERT_FALSE(r.result);
  EXPECT_THAT(r.err, HasSubstr("[SUMMARY] total=4 passed=2 failed=1 skipped=1 interrupted=0 "
                               "not_run=0 startup_errors=0 retried=2 recovered=1"));
  // An empty text means that no schema problem was found.
  EXPECT_EQ(testing::junitSchemaProblems(setup_.junitFile), "");
  const std::string xml = testing::readFile(setup_.junitFile);
  // Names without "<" are looked up as totals and names with it as numbers of elements. The two
  // testsuite elements are the suites s and t.
  auto counts = testing::junitCounts(xml);
  EXPECT_EQ(counts["tests"], 4);
  EXPECT_EQ(counts["failures"], 1);
  EXPECT_EQ(counts["skipped"], 1);
  EXPECT_EQ(counts["errors"], 0);
  EXPECT_EQ(counts["<testsuite"], 2);
  EXPECT_EQ(counts["<flakyFailure"], 1);
  // The recovered case keeps its first failure with the diff and the reject.
  EXPECT_THAT(xml, HasSubstr("<flakyFailure message=\"case: x.result:2: result differs\" "
                             "type=\"mismatch\">\n        <stackTrace>--- x.result\n+++ " +
                             tree_.path() +
                             "/rejects/s/r.reject\n@@ -2 +2 @@\n-two\n+first\n"
                             "reject file: " +
                             tree_.path() + "/rejects/s/r.reject\ninstance directory: " +
                             tree_.path() + "/run/failed-w"));
  // The failure carries the message of the last attempt, not the first "server gone".
  EXPECT_THAT(xml, HasSubstr("<failure message=\"server gone again\" type=\"error\">"));
  EXPECT_THAT(xml, HasSubstr("<skipped message=\"no &lt;engine&gt;\"/>"));
}

// What the state check finds: with check-state fail a passing case fails
// at once (no retry: it would leave the same again), its list is written
// beside the reject, its instance is replaced and kept for triage, and the
// next case runs on a new instance. The JUnit report carries it.
TEST_F(WorkerPoolTest, ACaseThatLeavesStateBehindFailsAndItsInstanceIsReplaced) {
  using What = StateChange::What;
  setup_.stateCheck.mode = StateCheckMode::kFail;
  setup_.junitFile = tree_.at("report.xml");
  auto leaky = addCase("s", "leaky");
  auto next = addCase("s", "next");
  // The last two fields are the value before and after. For a changed item they are shown as "151
  // → 77"; for the added table both are empty and only its kind and name appear.
  script_.leaves["leaky"] = {{What::kAdded, "table", "test.t1", "", ""},
                             {What::kChanged, "global", "max_connections", "151", "77"}};
  PoolRun r = run(base::Context::background(), {leaky, next}, 1);
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.result.error().is(errCasesFailed()));
  EXPECT_THAT(
      normalised(r.err),
      ElementsAre("[RUN] [worker=1 s.leaky attempt=1] instance=RUN/worker-1",
                  "[FAIL] [worker=1 s.leaky attempt=1] left behind: table test.t1; global "
                  "max_connections 151 → 77 (instance kept: RUN/failed-w1-s.leaky-attempt1)",
                  "[RUN] [worker=1 s.next attempt=1] instance=RUN/worker-1",
                  "[PASS] [worker=1 s.next attempt=1]", "FAILS: s.leaky", "LEFT BEHIND: s.leaky",
                  "[SLOWEST] ...",
                  "[SUMMARY] total=2 passed=1 failed=1 skipped=0 interrupted=0 not_run=0 "
                  "startup_errors=0 retried=0 recovered=0 elapsed=T starts=2"));
  EXPECT_THAT(script_.serverOfCase, ElementsAre("leaky.test@/fake/1", "next.test@/fake/2"));
  // One baseline for each instance, taken again after the replacement.
  EXPECT_EQ(script_.baselines, 2);
  EXPECT_EQ(testing::readFile(tree_.at("rejects/s/leaky.left-behind")),
            "table test.t1\nglobal max_connections 151 → 77\n");
  EXPECT_THAT(entries(runDir_), ElementsAre("failed-w1-s.leaky-attempt1"));
  EXPECT_EQ(testing::junitSchemaProblems(setup_.junitFile), "");
  const std::string xml = testing::readFile(setup_.junitFile);
  EXPECT_THAT(xml, HasSubstr("<failure message=\"left behind: table test.t1; global "
                             "max_connections 151 → 77\" type=\"left behind\">"));
  EXPECT_THAT(xml, HasSubstr("left-behind file: " + tree_.at("rejects/s/leaky.left-behind")));
}

// With check-state warn the verdicts stand and the log says what was left;
// the instance is replaced all the same, and its directory removed. A script
// error that left state behind is a failure already, and says it too.
TEST_F(WorkerPoolTest, WarnKeepsTheVerdictButNotTheInstance) {
  using What = StateChange::What;
  setup_.stateCheck.mode = StateCheckMode::kWarn;
  setup_.junitFile = tree_.at("report.xml");
  auto leaky = addCase("s", "leaky");
  auto bad = addCase("s", "bad");
  auto next = addCase("s", "next");
  script_.leaves["leaky"] = {{What::kAdded, "user", "u1@%", "", ""}};
  // An added item with a value shows it in parentheses, so this one reads "session 12 (root
  // Sleep)", while the user above has none.
  script_.leaves["bad"] = {{What::kAdded, "session", "12", "", "root Sleep"}};
  script_.attempts["bad"] = {{casescript::scriptError("bad.test:3: no such command")}};
  PoolRun r = run(base::Context::background(), {leaky, bad, next}, 1);
  ASSERT_FALSE(r.result);
  // A script error alone keeps the instance, as the first test of this fixture shows. Here it is
  // the state left behind that forces the replacement, so three cases need three starts.
  EXPECT_THAT(normalised(r.err),
              ElementsAre("[RUN] [worker=1 s.leaky attempt=1] instance=RUN/worker-1",
                          "[PASS] [worker=1 s.leaky attempt=1]",
                          "[WARN] [worker=1 s.leaky attempt=1] left behind: user u1@% (instance "
                          "replaced)",
                          "[RUN] [worker=1 s.bad attempt=1] instance=RUN/worker-1",
                          "[FAIL] [worker=1 s.bad attempt=1] bad.test:3: no such command",
                          "[WARN] [worker=1 s.bad attempt=1] left behind: session 12 (root Sleep) "
                          "(instance replaced)",
                          "[RUN] [worker=1 s.next attempt=1] instance=RUN/worker-1",
                          "[PASS] [worker=1 s.next attempt=1]", "FAILS: s.bad",
                          "LEFT BEHIND: s.leaky s.bad", "[SLOWEST] ...",
                          "[SUMMARY] total=3 passed=2 failed=1 skipped=0 interrupted=0 not_run=0 "
                          "startup_errors=0 retried=0 recovered=0 elapsed=T starts=3"));
  EXPECT_THAT(script_.serverOfCase,
              ElementsAre("leaky.test@/fake/1", "bad.test@/fake/2", "next.test@/fake/3"));
  // The passing case's instance went to the remover; the failed one stays.
  EXPECT_THAT(entries(runDir_), ElementsAre("failed-w1-s.bad-attempt1"));
  EXPECT_EQ(testing::junitSchemaProblems(setup_.junitFile), "");
  const std::string xml = testing::readFile(setup_.junitFile);
  // The case passed, so its list goes to system-err instead of a failure element.
  EXPECT_THAT(xml, HasSubstr("<system-err>left behind: user u1@%\nleft-behind file: " +
                             tree_.at("rejects/s/leaky.left-behind") + "</system-err>"));
}

// A check that cannot run fails the attempt like a lost server: retried on a
// new instance. A baseline that cannot be taken fails the worker's start.
TEST_F(WorkerPoolTest, ACheckThatCannotRunIsAFailure) {
  setup_.stateCheck.mode = StateCheckMode::kFail;
  auto a = addCase("s", "a");
  // A copy of the scripted backend, in which single callbacks are replaced below. The rest still
  // works on script_.
  WorkerBackend backend = script_.backend();
  int checks = 0;
  backend.stateChanges = [&](const base::Context&, const mysql::ConnectionSettings&,
                             const StateSnapshot&, const StateCheckSettings&,
                             StateMarks&) -> base::Result<std::vector<StateChange>> {
    // Only the first check fails, so the retry finds a clean state and passes. A plain int is
    // enough as the counter because a single worker runs.
    if (++checks == 1) return base::Error("connection refused");
    return std::vector<StateChange>{};
  };
  std::string err;
  PoolEnvironment env{backend,
                      [&](std::string_view text) {
                        err.append(text);
                        return base::ok();
                      },
                      DisplayMode{false, false}, policy_};
  RunRequest request{base::Context::background(), "/bin/dovrix", runDir_, 1, "", {a}, setup_, {}};
  // A recovered case does not fail the run, since strictRetries is not set here.
  EXPECT_TRUE(runPool(request, env).has_value()) << err;
  EXPECT_THAT(err, HasSubstr("reason: state check after the case: connection refused"));
  EXPECT_THAT(err, HasSubstr("[PASS AFTER RETRY] [worker=1 s.a attempt=2]"));
  EXPECT_THAT(err, HasSubstr("FLAKY: s.a (attempt 1: state check after the case: connection "
                             "refused)"));

  backend.stateBaseline = [](const base::Context&, const mysql::ConnectionSettings&,
                             const std::vector<StateQuery>&) -> base::Result<StateSnapshot> {
    return base::Error("no mysql.global_priv");
  };
  err.clear();
  // The first run has kept the directory of its failed instance, so the second one gets an empty
  // run directory.
  std::filesystem::remove_all(runDir_);
  std::filesystem::create_directory(runDir_);
  // A second environment brings in the backend whose baseline now fails; the request is the same
  // as before.
  PoolEnvironment failing{backend,
                          [&](std::string_view text) {
                            err.append(text);
                            return base::ok();
                          },
                          DisplayMode{false, false}, policy_};
  base::Status st = runPool(request, failing);
  ASSERT_FALSE(st);
  // The error also tells the user which setting lets the run do without the check.
  EXPECT_THAT(st.error().text(),
              HasSubstr("state check baseline: no mysql.global_priv (check-state: off in "
                        "vantrel.yaml runs without it)"));
}

// Record mode checks the state too: with check-state fail a changed output
// that left state behind is not recorded (what it shows may depend on that
// state); with warn it is, and the log says what was left. Either way the
// next case runs on a new instance.
TEST_F(WorkerPoolTest, RecordModeRecordsNothingThatLeftStateBehind) {
  using What = StateChange::What;
  setup_.record = true;
  auto m = addCase("s", "m");
  auto next = addCase("s", "n");
  std::ofstream(m.result, std::ios::binary) << "old\n";
  script_.leaves["m"] = {{What::kAdded, "table", "test.t1", "", ""}};
  // The order of the modes matters: the first pass leaves the result at "old\n", which the second
  // then replaces. The other way round the check for "old\n" would find the recorded output.
  for (StateCheckMode mode : {StateCheckMode::kFail, StateCheckMode::kWarn}) {
    SCOPED_TRACE(mode == StateCheckMode::kFail ? "fail" : "warn");
    setup_.stateCheck.mode = mode;
    script_.attempts["m"] = {{mismatch("new\n"), "new\n"}};
    script_.serverOfCase.clear();
    // Clears what the previous pass kept, so that each mode begins with an empty run directory.
    std::filesystem::remove_all(runDir_);
    std::filesystem::create_directory(runDir_);
    PoolRun r = run(base::Context::background(), {m, next}, 1);
    EXPECT_THAT(script_.serverOfCase.back(), StartsWith("n.test@"));
    // "m.test@" and "n.test@" are both 7 characters long, so this compares the bare addresses: the
    // second case must have run on another instance.
    EXPECT_NE(script_.serverOfCase.front().substr(7), script_.serverOfCase.back().substr(7));
    if (mode == StateCheckMode::kFail) {
      ASSERT_FALSE(r.result);
      EXPECT_EQ(testing::readFile(m.result), "old\n");
      EXPECT_THAT(r.err, HasSubstr("[FAIL] [worker=1 s.m attempt=1] left behind: table test.t1"));
      EXPECT_THAT(r.err, HasSubstr("NOT RECORDED: s.m\n"));
    } else {
      EXPECT_TRUE(r.result.has_value()) << r.err;
      EXPECT_EQ(testing::readFile(m.result), "new\n");
      EXPECT_THAT(r.err, HasSubstr("[RECORDED] [worker=1 s.m attempt=1]"));
      EXPECT_THAT(r.err, HasSubstr("[WARN] [worker=1 s.m attempt=1] left behind: table test.t1 "
                                   "(instance replaced)"));
    }
  }
}

TEST_F(WorkerPoolTest, KnownDurationsOrderTheQueueAndAreUpdated) {
  setup_.timingsFile = tree_.at("timings.txt");
  // s.new is missing here on purpose, and s.other is known but not part of the run.
  setup_.timings = {{"s.short", 1s}, {"s.long", 9s}, {"s.mid", 5s}, {"s.other", 2s}};
  std::vector<SelectedCase> cases = {addCase("s", "short"), addCase("s", "mid"),
                                     addCase("s", "new"), addCase("s", "long")};
  PoolRun r = run(base::Context::background(), cases, 1);
  ASSERT_TRUE(r.result) << r.result.error().text();
  // A case without a known duration goes first, then the known ones from the longest down: 9s, 5s,
  // 1s. The list order plays no part.
  EXPECT_THAT(script_.serverOfCase, ElementsAre("new.test@/fake/1", "long.test@/fake/1",
                                                "mid.test@/fake/1", "short.test@/fake/1"));
  auto written = readTimingsFile(setup_.timingsFile);
  ASSERT_TRUE(written) << written.error().text();
  // This run's cases have their new (short) times; other cases keep theirs.
  EXPECT_EQ(written->size(), 5u);
  EXPECT_EQ(written->at("s.other"), 2s);
  EXPECT_LT(written->at("s.long"), 1s);
  EXPECT_TRUE(written->count("s.new"));
}

TEST(DecideStartTest, Table) {
  // Two instances in the first wave, at most two starts at a time, and a factor of 2.0 between the
  // cost of a start and the gain expected from it.
  const StartPolicy policy{2, 2, 2.0};
  // Fills in a known start cost of 100ms and leaves the time per case unset; the rows that need
  // more set it themselves.
  auto load = [](size_t pending, int serving, int starting) {
    PoolLoad l;
    l.pending = pending;
    l.serving = serving;
    l.starting = starting;
    l.startCost = 100ms;
    return l;
  };
  struct Case {
    const char* what;
    PoolLoad load;
    StartDecision::Kind want;
    std::optional<base::Duration> askAgainIn;
  };
  // The two starts of the first wave are still under way and none has shown what a start costs, so
  // there is nothing to weigh yet.
  PoolLoad unknownCost = load(10, 0, 2);
  unknownCost.startCost.reset();
  // Two starts are under way, as in the capped load at the end, yet the answer differs: after a
  // failed start another worker may try at once.
  PoolLoad failed = load(10, 1, 2);
  failed.startFailed = true;
  // 10 cases for 2 serving workers pay off from 2 * 100ms * 2 / 10 = 40ms a case.
  PoolLoad slow = load(10, 2, 0);
  slow.perCase = 41ms;
  PoolLoad quick = load(10, 2, 0);
  quick.perCase = 39ms;
  // The estimate is 1ms short of the 40ms limit and grows by half the time that passes, so it gets
  // there after 1ms / 0.5 = 2ms. Without growth there is no moment at which to ask again.
  PoolLoad growing = quick;
  growing.perCaseGrowth = 0.5;
  // The cases are far slower than the limit, but the one case queued can go to the start already
  // under way, so another would find nothing to do.
  PoolLoad coveredByStarts = load(1, 2, 1);
  coveredByStarts.perCase = 1s;
  const Case cases[] = {
      {"empty queue", load(0, 0, 0), StartDecision::kNothingLeft, std::nullopt},
      {"first wave", load(10, 1, 0), StartDecision::kStart, std::nullopt},
      {"no start has ended yet", unknownCost, StartDecision::kWait, std::nullopt},
      {"a start failed", failed, StartDecision::kStart, std::nullopt},
      {"slow cases", slow, StartDecision::kStart, std::nullopt},
      {"quick cases, none running", quick, StartDecision::kWait, std::nullopt},
      {"quick cases, attempts running", growing, StartDecision::kWait, 2ms},
      {"queued cases covered by starts", coveredByStarts, StartDecision::kWait, std::nullopt},
  };
  for (const Case& c : cases) {
    const StartDecision d = decideStart(c.load, policy);
    EXPECT_EQ(d.kind, c.want) << c.what;
    // Fatal, because both values are dereferenced next.
    ASSERT_EQ(d.askAgainIn.has_value(), c.askAgainIn.has_value()) << c.what;
    // (40ms - 39ms) / 0.5, computed in floating point.
    if (c.askAgainIn) {
      EXPECT_NEAR(d.askAgainIn->count(), c.askAgainIn->count(), 1000) << c.what;
    }
  }
  // The same load starts an instance in the table above. Two starts under way reach the policy's
  // limit and turn the answer into waiting.
  PoolLoad capped = slow;
  capped.starting = 2;
  EXPECT_EQ(decideStart(capped, policy).kind, StartDecision::kWait);
}

// Only an error whose every joined part is a cancellation counts. Wrapping does not matter, but
// one other error beside it does. A deadline is no cancellation, and neither is a plain error that
// merely has the same text.
TEST(CancellationOnlyTest, Table) {
  const base::Error canceled = base::canceledError();
  const std::pair<std::optional<base::Error>, bool> cases[] = {
      {std::nullopt, false},
      {canceled, true},
      {base::wrapf(canceled, "worker 1 start /r: SQL readiness: {} (last error: x)", canceled),
       true},
      {base::Error::joined({canceled, base::wrapPrefix(canceled, "w: ")}), true},
      {base::Error::joined({canceled, base::Error("close: exit status 1")}), false},
      {base::deadlineExceededError(), false},
      {base::Error("context canceled"), false},
  };
  for (const auto& [err, want] : cases)
    EXPECT_EQ(cancellationOnly(err), want) << (err ? err->text() : "none");
}

// Any number of prefixes may surround the skip, but an error joined to it makes the answer false,
// so a failed clean-up is not passed off as a skip. The last check has the same text without the
// kind.
TEST(SoleCauseTest, JoinedSiblingsHideNothing) {
  const base::Error skip = casescript::skipError("no");
  EXPECT_TRUE(soleCauseOfKind(skip, base::ErrorKind::kSkip));
  EXPECT_TRUE(soleCauseOfKind(base::wrapPrefix(base::wrapPrefix(skip, "a:1: "), "b:2: "),
                              base::ErrorKind::kSkip));
  EXPECT_FALSE(soleCauseOfKind(*base::joinErrors({skip, base::Error("remove x: busy")}),
                               base::ErrorKind::kSkip));
  EXPECT_FALSE(soleCauseOfKind(base::Error("no"), base::ErrorKind::kSkip));
}

TEST(SummaryLineTest, DurationText) {
  std::vector<CaseResult> records(2);
  // The second record keeps its initial state and is therefore counted as not run.
  records[0].status = CaseStatus::kPass;
  // A pass with two attempts is both retried and recovered.
  records[0].attempts = 2;
  // 62345400us is 62.3454s, shown to the millisecond as 1m2.345s. Below, 849.6ms is rounded up to
  // 850ms, and zero is written as 0s.
  EXPECT_EQ(summaryLine(records, 0, 62345400us, 3),
            "[SUMMARY] total=2 passed=1 failed=0 skipped=0 interrupted=0 not_run=1 "
            "startup_errors=0 retried=1 recovered=1 elapsed=1m2.345s starts=3\n");
  EXPECT_THAT(summaryLine(records, 0, 849600us, 1), HasSubstr("elapsed=850ms starts=1\n"));
  EXPECT_THAT(summaryLine(records, 0, 0s, 0), HasSubstr("elapsed=0s starts=0\n"));
}

}  // namespace
}  // namespace vantrel::driver
