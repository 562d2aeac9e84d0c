// The CI features end to end: the built vantrel binary records results,
// writes JUnit reports, runs shards (from options, Bazel's, Kubernetes' or CI engines'
// variables) and orders its queue by earlier durations, against the MariaDB
// stand-in for dovrix.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "base/text.h"
#include "e2e_util.h"
#include "junit_check_util.h"

namespace vantrel::driver {
namespace {

using testing::readFile;

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Outcome;
using testing::TempTree;
using testing::VantrelRun;

// Drives the built binary as a CI job would and judges it by exit status, standard output, the
// bracketed event lines on standard error and the files left on disk. A test fills the fixture's
// tree through addCase, builds a command with caseRun to execute cases or listRun to print their
// names, and hands it to runVantrel, which returns an Outcome. The tree lasts for the whole test,
// so a later run sees the results and timings that an earlier one wrote, and the order of the runs
// matters.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The case names of the "[RUN]" lines, in the order the attempts began.
std::vector<std::string> runOrder(const std::string& err) {
  std::vector<std::string> names;
  // Only first attempts match, so a case that is retried gives one name. The pattern is a named
  // local because sregex_iterator keeps a pointer to it while it walks the text.
  const std::regex run("\\[RUN\\] \\[worker=[0-9]+ ([^ ]+) attempt=1\\]");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), run); it != std::sregex_iterator();
       ++it)
    names.push_back((*it)[1]);
  return names;
}

using CiTest = testing::CaseRunTest;

// One case for each way an attempt can end under --record. The new and changed cases are written,
// the same case is left alone, and the broken, slow and skipped ones are refused, which gives
// written=2 unchanged=1 refused=3. The first three all count as passed in the summary, broken and
// slow as failed.
TEST_F(CiTest, RecordWritesNewAndChangedResultsAndRefusesFailures) {
  addCase("s", "new", "echo hello;\nlet $x = 2;\necho x is $x;\n", std::nullopt);
  addCase("s", "changed", "echo changed;\n", "old\n");
  addCase("s", "same", "echo same;\n", "same\n");
  // The carriage return and the missing final line feed make a rewrite visible even if it only
  // normalised the line ends.
  addCase("s", "broken", "echo before;\nsleep abc;\n", "keep\r\nme");
  addCase("s", "slow", "echo before;\nsleep 30;\n", "slow\told\n");
  addCase("s", "skipped", "skip not today;\n", "skip old\n");
  // 0640 differs from the 0644 that a plain create gives under the usual umask and from mkstemp's
  // 0600, so a replacement that did not carry the mode over would show below.
  ASSERT_EQ(::chmod(resultPath("s", "changed").c_str(), 0640), 0);
  // Two workers share the six cases, so the patterns below accept either worker number. The 2s
  // limit cuts off the slow case long before its sleep ends.
  Outcome o = testing::runVantrel(caseRun({"--record", "-j", "2", "--case-timeout", "2s"}));
  // Refused cases make the run fail even though other results were written.
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(readFile(resultPath("s", "new")), "hello\nx is 2\n");
  EXPECT_EQ(readFile(resultPath("s", "changed")), "changed\n");
  EXPECT_EQ(readFile(resultPath("s", "same")), "same\n");
  // Failed, timed-out and skipped cases leave their old results byte for byte.
  EXPECT_EQ(readFile(resultPath("s", "broken")), "keep\r\nme");
  EXPECT_EQ(readFile(resultPath("s", "slow")), "slow\told\n");
  EXPECT_EQ(readFile(resultPath("s", "skipped")), "skip old\n");
  // A replaced result keeps its permissions; no temporary file stays.
  struct stat st;
  ASSERT_EQ(::stat(resultPath("s", "changed").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permission bits with setuid, setgid
  // and sticky.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  for (const auto& entry : std::filesystem::directory_iterator(tree_.at("cases/s/r")))
    EXPECT_EQ(entry.path().extension(), ".result") << entry.path();
  // The changed case differs from its old result, but recording replaces that result instead of
  // writing a reject file.
  EXPECT_FALSE(exists(tree_.at("rejects")));

  EXPECT_THAT(o.err, ContainsRegex("\\[RECORDED\\] \\[worker=[12] s\\.new attempt=1\\] " +
                                   resultPath("s", "new") + "\n"));
  EXPECT_THAT(o.err, ContainsRegex("\\[PASS\\] \\[worker=[12] s\\.same attempt=1\\]\n"));
  EXPECT_THAT(o.err, ContainsRegex("\\[FAIL\\] \\[worker=[12] s\\.slow attempt=1\\] .*timed out "
                                   "after [^\n]*--case-timeout"));
  // No retry in record mode: the recorded output is always a first run's.
  EXPECT_THAT(o.err, Not(HasSubstr("attempt=2")));
  EXPECT_THAT(o.err, Not(HasSubstr("[RETRY]")));
  // The refused names come in name order, not in the order in which the cases were added above
  // (broken, slow, skipped).
  EXPECT_THAT(o.err, HasSubstr("\nNOT RECORDED: s.broken s.skipped s.slow\n"
                               "[RECORD] written=2 unchanged=1 refused=3\n"));
  EXPECT_THAT(o.err, HasSubstr("\n[SUMMARY] total=6 passed=3 failed=2 skipped=1 interrupted=0 "
                               "not_run=0"));
  EXPECT_THAT(o.err, Not(HasSubstr("vantrel: ")));

  // Without --record, a case without a result fails with a hint and the
  // others run; with it, a run where everything was recorded passes.
  addCase("s", "another", "echo another;\n", std::nullopt);
  o = testing::runVantrel(caseRun({"s.another", "s.same"}));
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, ContainsRegex("\\[FAIL\\] \\[worker=1 s.another attempt=1\\] no expected "
                                   "result " +
                                   resultPath("s", "another") +
                                   ": write it with vantrel --record s.another\n"));
  EXPECT_THAT(o.err, HasSubstr("[PASS] [worker=1 s.same attempt=1]"));
  // Listing does not need a result file, so a case that was just written can be found before it is
  // recorded.
  o = testing::runVantrel(caseRun({"--list-cases", "s.another"}));
  EXPECT_EQ(o.out, "s.another\n");
  // Depends on the first run: s.new was recorded there and now gives the same output, so it counts
  // as unchanged, and only s.another is written.
  o = testing::runVantrel(caseRun({"--record", "s.another", "s.new"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("[RECORD] written=1 unchanged=1 refused=0\n"));
  EXPECT_EQ(readFile(resultPath("s", "another")), "another\n");
}

// A case that shuts its server down must not be recorded, and its old
// result must stay.
TEST_F(CiTest, RecordRefusesACaseThatTakesItsServerDown) {
  // The old text differs from what the script echoes, so recording even the part before the
  // shutdown would change the file.
  addCase("s", "crash", "echo before;\nSHUTDOWN;\necho after;\n", "crash old\n");
  Outcome o = testing::runVantrel(caseRun({"--record"}));
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(readFile(resultPath("s", "crash")), "crash old\n");
  EXPECT_THAT(o.err, HasSubstr("[RECORD] written=0 unchanged=0 refused=1\n"));
  EXPECT_THAT(o.err, HasSubstr("failed=1"));
}

// Five cases end in five ways: passed, mismatched, skipped, interrupted and never started. The
// mismatch is also retried without recovering, hence retried=1 recovered=0 in the summary.
TEST_F(CiTest, TheJUnitReportOfAnInterruptedRunMatchesItsSummary) {
  addCase("a", "pass", "echo hello;\n", "hello\n");
  addCase("a", "mismatch", "echo actual;\n", "expected\n");
  addCase("b", "skipped", "skip not <today>;\n", "");
  // The sleep is far longer than the test needs, so the signal arrives while this case runs. The
  // next case is then still queued and ends as not run.
  addCase("b", "stuck", "sleep 120;\n", "");
  addCase("b", "waiting", "echo never;\n", "never\n");
  const std::string report = tree_.at("report.xml");
  VantrelRun run = caseRun({"--junit", report, "a/", "b/"});
  bool sent = false;
  // Waits for the case's own start line instead of a fixed delay, since an earlier signal would
  // interrupt another case and change every count. The flag keeps later calls from sending a
  // second SIGINT.
  run.onError = [&](pid_t pid, const std::string& err) {
    if (!sent && err.find("[RUN] [worker=1 b.stuck attempt=1]") != std::string::npos) {
      sent = true;
      ::kill(pid, SIGINT);
    }
  };
  Outcome o = testing::runVantrel(run);
  // Without the signal, the counts below would describe an ordinary run, so the test stops here.
  ASSERT_TRUE(sent) << o.err;
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("[SUMMARY] total=5 passed=1 failed=1 skipped=1 interrupted=1 "
                               "not_run=1 startup_errors=0 retried=1 recovered=0"));
  ASSERT_TRUE(exists(report)) << "the report is written after an interruption too";
  EXPECT_EQ(testing::junitSchemaProblems(report), "");
  const std::string xml = readFile(report);
  auto counts = testing::junitCounts(xml);
  EXPECT_EQ(counts["tests"], 5);
  EXPECT_EQ(counts["failures"], 1);
  EXPECT_EQ(counts["skipped"], 1);
  // JUnit has no state for interrupted or not run, so stuck and waiting are both reported as
  // errors: 1 + 1 = 2.
  EXPECT_EQ(counts["errors"], 2);
  EXPECT_EQ(counts["<testsuite"], 2);
  EXPECT_THAT(xml, HasSubstr("<skipped message=\"not &lt;today&gt;\"/>"));
  EXPECT_THAT(xml, HasSubstr("type=\"mismatch\">--- " + tree_.path() +
                             "/cases/a/r/mismatch.result\n+++ " + tree_.path() +
                             "/rejects/a/mismatch.reject\n@@ -1 +1 @@\n-expected\n+actual\n"
                             "reject file: " +
                             tree_.path() + "/rejects/a/mismatch.reject"));
  // No temporary report file stays beside it.
  for (const auto& entry : std::filesystem::directory_iterator(tree_.path()))
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".junit-")));
}

TEST_F(CiTest, ShardsPartitionTheSelectionFromEveryKindOfSource) {
  for (int i = 0; i < 12; ++i) addCase("s", "c" + std::to_string(i), "echo x;\n", "x\n");
  Outcome all = testing::runVantrel(listRun({}));
  ASSERT_EQ(all.status, 0) << all.err;
  const auto everything = base::split(all.out, '\n');

  std::vector<std::string> parts;
  // A multiset keeps duplicates, so a case handed to two shards shows up as a count of 2 where a
  // set would hide it.
  std::multiset<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    Outcome o = testing::runVantrel(listRun({"--shard", std::to_string(i) + "/3"}));
    ASSERT_EQ(o.status, 0) << o.err;
    parts.push_back(o.out);
    for (const std::string& name : base::split(o.out, '\n'))
      if (!name.empty()) seen.insert(name);
    // The same shard from Bazel's variables, from Kubernetes' index, and with
    // Bazel told that this runner shards.
    VantrelRun bazel = listRun({});
    bazel.env["TEST_TOTAL_SHARDS"] = "3";
    bazel.env["TEST_SHARD_INDEX"] = std::to_string(i);
    bazel.env["TEST_SHARD_STATUS_FILE"] = tree_.at("status-" + std::to_string(i));
    Outcome b = testing::runVantrel(bazel);
    EXPECT_EQ(b.out, o.out) << b.err;
    EXPECT_TRUE(exists(tree_.at("status-" + std::to_string(i))));
    // Here the option gives only the count, and the index comes from the job's environment.
    VantrelRun job = listRun({"--shards", "3"});
    job.env["JOB_COMPLETION_INDEX"] = std::to_string(i);
    EXPECT_EQ(testing::runVantrel(job).out, o.out);
    // Other CI engines' parallel jobs: GitLab counts from 1.
    const std::map<std::string, std::map<std::string, std::string>> engines = {
        {"gitlab", {{"CI_NODE_TOTAL", "3"}, {"CI_NODE_INDEX", std::to_string(i + 1)}}},
        {"buildkite",
         {{"BUILDKITE_PARALLEL_JOB_COUNT", "3"}, {"BUILDKITE_PARALLEL_JOB", std::to_string(i)}}},
        {"circleci", {{"CIRCLE_NODE_TOTAL", "3"}, {"CIRCLE_NODE_INDEX", std::to_string(i)}}},
    };
    // Each engine gets a fresh run, so its variables are not mixed with those of another engine or
    // of Bazel.
    for (const auto& [engine, vars] : engines) {
      VantrelRun run = listRun({});
      for (const auto& [name, value] : vars) run.env[name] = value;
      Outcome e = testing::runVantrel(run);
      EXPECT_EQ(e.out, o.out) << engine << ": " << e.err;
    }
  }
  // Twelve names in total, with each listed name seen once, means that no case is lost and none is
  // run twice.
  EXPECT_EQ(seen.size(), 12u);
  for (const std::string& name : everything) {
    if (name.empty()) continue;
    EXPECT_EQ(seen.count(name), 1u) << name;
  }

  // A new case joins one shard; every other case stays where it was.
  addCase("s", "added", "echo x;\n", "x\n");
  std::string grownAll;
  for (int i = 0; i < 3; ++i) {
    Outcome o = testing::runVantrel(listRun({"--shard", std::to_string(i) + "/3"}));
    grownAll += o.out;
    // With the added case taken out, the shard that received it must print the same text as
    // before, and so must the two others.
    std::string withoutNew = std::regex_replace(o.out, std::regex("s\\.added\n"), "");
    EXPECT_EQ(withoutNew, parts[size_t(i)]) << "shard " << i;
  }
  EXPECT_THAT(grownAll, HasSubstr("s.added\n"));

  // Shard indexes count from 0, so 2/3 is the last valid one. Status 2 marks a refused command
  // line, while failed cases give 1.
  Outcome bad = testing::runVantrel(listRun({"--shard", "3/3"}));
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "invalid --shard \"3/3\": expected I/N with 0 <= I < N\n");
}

// One case over two shards leaves one shard empty. That shard must still exit with 0 and write a
// valid report with no tests, or a target with more shards than cases would fail.
TEST_F(CiTest, BazelShardsWriteTheirReportsAndAnEmptyShardPasses) {
  addCase("", "only", "echo ok;\n", "ok\n");
  // The test does not assume which shard gets the case; it notes the one that ran it and checks
  // afterwards that there was one.
  int ran = -1;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string report = tree_.at("test-" + std::to_string(i) + ".xml");
    VantrelRun run = caseRun({});
    run.env["TEST_TOTAL_SHARDS"] = "2";
    run.env["TEST_SHARD_INDEX"] = std::to_string(i);
    run.env["XML_OUTPUT_FILE"] = report;
    Outcome o = testing::runVantrel(run);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(testing::junitSchemaProblems(report), "");
    const int tests = testing::junitCounts(readFile(report))["tests"];
    if (o.err.find("[PASS] [worker=1 only attempt=1]") != std::string::npos) {
      ran = i;
      EXPECT_THAT(o.err, HasSubstr("shard " + std::to_string(i) + "/2: 1 of 1 selected cases\n"));
      EXPECT_EQ(tests, 1);
    } else {
      // The whole of standard error is compared, so an empty shard prints this line and nothing
      // else.
      EXPECT_EQ(o.err,
                "shard " + std::to_string(i) + "/2: 0 of 1 selected cases, nothing to run\n");
      EXPECT_EQ(tests, 0);
    }
  }
  EXPECT_NE(ran, -1) << "one of the shards runs the case";
  EXPECT_TRUE(std::filesystem::is_empty(runs_));
}

TEST_F(CiTest, TimingsRunTheLongestCasesFirst) {
  for (const char* name : {"a", "b", "c", "d"}) addCase("s", name, "echo x;\n", "x\n");
  const std::string timings = tree_.at("timings.txt");
  // The timings file does not exist yet: the run keeps selection order and creates the file.
  Outcome o = testing::runVantrel(caseRun({"--timings", timings}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(runOrder(o.err), ElementsAre("s.a", "s.b", "s.c", "s.d"));
  EXPECT_THAT(readFile(timings), ContainsRegex("\n[0-9]+\\.[0-9]{6}\ts\\.a\n"));

  // With durations known (d unknown), the queue starts with d and then the
  // longest; without --timings, selection order stays.
  std::ofstream(timings) << "1.000000\ts.a\n5.000000\ts.b\n9.000000\ts.c\n";
  // The temporary stream above is closed at the end of its statement, so the text is on disk
  // before the binary starts. The known cases then run as 9 s, 5 s and 1 s: c, b, a.
  o = testing::runVantrel(caseRun({"--timings", timings}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(runOrder(o.err), ElementsAre("s.d", "s.c", "s.b", "s.a"));
  // The timings file is still there, but it has no effect unless the option names it.
  o = testing::runVantrel(caseRun({}));
  EXPECT_THAT(runOrder(o.err), ElementsAre("s.a", "s.b", "s.c", "s.d"));

  // A damaged file stops the run with status 2 before any case starts, instead of being treated as
  // no history.
  std::ofstream(timings) << "soon\ts.a\n";
  o = testing::runVantrel(caseRun({"--timings", timings}));
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "timings " + timings + ": line 1: invalid duration \"soon\"\n");
}

}  // namespace
}  // namespace vantrel::driver
