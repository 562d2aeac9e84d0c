/*
 * Checks the HTML report from text escaping and page layout through to the recorder and the
 * options that name the page. sampleReport() builds a RunReport by hand, htmlReport() renders it,
 * and factsOfPage() turns the page into lines of text that the tests match. The RunRecorder tests
 * reach the same RunReport from the other side: they send event() calls, then ask report() for
 * lanes and failures. There the CaseResult records change between events, so the order of
 * assignments and calls is part of the input.
 */
#include "driver/report/html_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "driver/config/options.h"
#include "driver/config/suite_config.h"
#include "driver/report/run_recorder.h"
#include "html_check_util.h"
#include "temp_tree_util.h"

namespace vantrel::driver {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::factValues;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::pageFacts;
using testing::TempTree;

TEST(HtmlEscapeTest, TextFromCasesCannotBecomeMarkupOrMoveText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a<b>&\"c'", "a&lt;b&gt;&amp;&quot;c&#39;"},
      {"</title><script>x()</script>", "&lt;/title&gt;&lt;script&gt;x()&lt;/script&gt;"},
      {"bad \xff\xfe byte", "bad \\xff\\xfe byte"},
      {"cut \xc3", "cut \\xc3"},
      {"esc \x1b[31mred", "esc \\x1b[31mred"},
      {"cr\rdel\x7f", "cr\\rdel\\x7f"},
      {"c1 \xc2\x85", "c1 \\u0085"},
      {"rtl \xe2\x80\xae evil", "rtl \\u202e evil"},
      {"line\xe2\x80\xa8sep", "line\\u2028sep"},
      {"tab\tand\nline", "tab\tand\nline"},
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(htmlEscape(c.in), c.out) << c.in;
}

// A report of two workers: a flaky case, a failed one with a diff on its
// last attempt, a leaking pass, a plain pass, an interrupted attempt and a
// case that never ran; names and texts carry markup.
RunReport sampleReport() {
  using std::chrono::milliseconds;
  RunReport r;
  // The quoted argument holds markup on purpose: the header test looks for its escaped form.
  r.facts.command = "vantrel --dovrix=/x -- 'a<b>'";
  r.facts.rerunFailed = "vantrel -- s.fail";
  r.facts.shard = "1/2: 5 of 9 selected cases";
  r.facts.wallTime = milliseconds(3000);
  r.facts.workers = 2;
  r.facts.instanceStarts = 3;
  r.facts.version = "0.0.0";
  // Gives a case 100 ms per attempt, so two attempts total 200 ms and the case that never ran
  // totals 0.
  auto add = [&](std::string name, CaseStatus status, int attempts) {
    ReportCase c;
    c.name = std::move(name);
    c.suite = "s";
    c.status = status;
    c.attempts = attempts;
    c.total = milliseconds(100 * attempts);
    r.cases.push_back(std::move(c));
  };
  // The order of these calls fixes the case indexes 0 to 5. The lanes below refer to cases by
  // index, and the page test expects the same numbers in its links, such as c1 for the failed
  // case, so a new case belongs at the end.
  add("s.flaky", CaseStatus::kPass, 2);
  add("s.<img src=x onerror=alert(1)>", CaseStatus::kFail, 2);
  add("s.leaky", CaseStatus::kPass, 1);
  add("s.ok", CaseStatus::kPass, 1);
  add("s.cut", CaseStatus::kInterrupted, 1);
  add("s.never", CaseStatus::kNotRun, 0);
  // This case passes and has no failure entry; the left-behind text alone earns it a place among
  // the articles.
  r.cases[2].leftBehind = "left behind: table test.t1";
  r.cases[2].leftBehindFile = "/root/rejects/s/leaky.left-behind";

  FailedAttempt first;
  first.attempt = 1;
  first.worker = 1;
  first.retried = true;
  first.failure = AttemptFailure::plain("mismatch", "differs");
  first.failure.reason = "mismatch at line 3";
  first.failure.keptDirectory = "/runs/failed-w1-s.flaky-attempt1";
  first.logTail = "[ERROR] </pre><b>log</b>\n";
  r.cases[0].failures.push_back(first);
  // The copy keeps the log tail, with its closing pre tag, and the kept directory; the attempt
  // number, retried flag, reason and diff are what differ.
  FailedAttempt last = first;
  last.attempt = 2;
  last.retried = false;
  last.failure.reason = "mismatch at line 2";
  // One line of each kind: file headers, hunk header, context, removal and addition. The page test
  // expects exactly one removed and one added line, so the --- and +++ headers must not be taken
  // for either.
  last.diff = "--- a\n+++ b\n@@ -1,2 +1,2 @@\n same\n-expected </pre>\n+got <script>\n";
  r.cases[1].failures.push_back(last);

  WorkerLane w1{1, {}, {{milliseconds(0), milliseconds(500), true}}};
  w1.attempts.push_back({0, 1, milliseconds(500), milliseconds(600), AttemptOutcome::kRetried});
  w1.attempts.push_back({0, 2, milliseconds(900), milliseconds(1000), AttemptOutcome::kPass});
  // The last true is the left-behind flag, which shows up as the extra lk on this bar.
  w1.attempts.push_back(
      {2, 1, milliseconds(1000), milliseconds(1100), AttemptOutcome::kPass, true});
  // The second start is a failed one. With the single start of worker 1 this makes three, the
  // number in facts.instanceStarts.
  WorkerLane w2{2,
                {},
                {{milliseconds(0), milliseconds(400), true},
                 {milliseconds(1200), milliseconds(1300), false}}};
  w2.attempts.push_back({1, 1, milliseconds(400), milliseconds(500), AttemptOutcome::kRetried});
  w2.attempts.push_back({1, 2, milliseconds(800), milliseconds(900), AttemptOutcome::kFail});
  w2.attempts.push_back({3, 1, milliseconds(900), milliseconds(950), AttemptOutcome::kPass});
  // Ends at 3000 ms, the wall time of the run.
  w2.attempts.push_back(
      {4, 1, milliseconds(950), milliseconds(3000), AttemptOutcome::kInterrupted});
  r.workers = {w1, w2};
  return r;
}

std::vector<std::string> factsOfPage(const std::string& page) {
  // pageFacts() reads from a path, so the page goes to a file first. The tree lives until the
  // returned facts have been built.
  TempTree dir;
  return pageFacts(dir.write("page.html", page));
}

TEST(HtmlReportTest, PageStructureAsAParserSeesIt) {
  const std::vector<std::string> facts = factsOfPage(htmlReport(sampleReport()));
  EXPECT_THAT(factValues(facts, "error"), ElementsAre());
  // The only script is the page's own; markup in names and diffs stays text.
  EXPECT_THAT(facts, Contains("tag script 1"));
  // The name of the failed case contains an img tag, which would appear here as an element if the
  // name were not escaped.
  EXPECT_THAT(facts, Not(Contains(HasSubstr("tag img"))));
  EXPECT_THAT(facts, Contains("tag svg 1"));
  EXPECT_THAT(facts, Contains("external no"));
  EXPECT_THAT(facts, Contains("sections timeline failures slowest suites"));
  // Every attempt is one bar with its outcome; bars of cases with a triage
  // entry link to it.
  EXPECT_THAT(factValues(facts, "bar"), ElementsAre("b-r link=c0", "b-p link=c0", "b-p lk link=c2",
                                                    "b-r link=c1", "b-f link=c1", "b-p", "b-i"));
  // Lanes are read in worker order: the one start of worker 1, then the two of worker 2.
  EXPECT_THAT(factValues(facts, "start"), ElementsAre("ok", "ok", "failed"));
  // The figures come from the lane entry of worker 2 that runs from 800 to 900 ms, hence 100ms.
  // The name is back in its raw form because a parser decodes the entities.
  EXPECT_THAT(factValues(facts, "bar-title"),
              Contains("s.<img src=x onerror=alert(1)> attempt 2: fail (100ms, worker 2, 800ms "
                       "to 900ms)"));
  // Failed cases come first, then flaky ones, then those that only leaked.
  EXPECT_THAT(factValues(facts, "article"), ElementsAre("c1 FAIL", "c0 FLAKY", "c2 LEFT BEHIND"));
  // Diff lines keep their signs, with the sides marked.
  EXPECT_THAT(factValues(facts, "diff-d"), ElementsAre("-expected </pre>"));
  EXPECT_THAT(factValues(facts, "diff-a"), ElementsAre("+got <script>"));
  EXPECT_THAT(factValues(facts, "diff-h"), ElementsAre("@@ -1,2 +1,2 @@"));
  EXPECT_THAT(factValues(facts, "kept"), Contains("/runs/failed-w1-s.flaky-attempt1"));
  // Three passes, one failure, one interrupted and one never run make the six. The flaky and the
  // leaking case are already among the passes, so their counts do not add to the total.
  EXPECT_THAT(factValues(facts, "total"),
              ElementsAre("s-t 6", "s-p 3", "s-f 1", "s-r 1", "s-s 0", "s-i 1", "s-n 1", "s-l 1"));
  // Tables: the five cases that ran (the one never run has no time), and one suite.
  EXPECT_THAT(facts, Contains("tag body-row 6"));
}

TEST(HtmlReportTest, HeaderTellsTheRunAndAnInterruption) {
  RunReport r = sampleReport();
  std::string page = htmlReport(r);
  EXPECT_THAT(page, HasSubstr("<code>vantrel --dovrix=/x -- &#39;a&lt;b&gt;&#39;</code>"));
  EXPECT_THAT(page, HasSubstr("<dd>1/2: 5 of 9 selected cases</dd>"));
  // The sample already holds an interrupted case, yet no banner is expected: it depends on
  // facts.interrupted, which is the one thing changed before the second rendering.
  EXPECT_THAT(page, Not(HasSubstr("id=\"interrupted\"")));
  r.facts.interrupted = true;
  page = htmlReport(r);
  EXPECT_THAT(page, HasSubstr("id=\"interrupted\""));
  // Not one element carries a style of its own: the page stays small.
  EXPECT_THAT(page, Not(HasSubstr(" style=")));
}

TEST(HtmlReportTest, EmptyRunStillMakesAValidPage) {
  // No cases and no lanes, so the page is built from empty lists.
  RunReport r;
  r.facts.version = "0.0.0";
  const std::vector<std::string> facts = factsOfPage(htmlReport(r));
  EXPECT_THAT(factValues(facts, "error"), ElementsAre());
  EXPECT_THAT(factValues(facts, "bar"), ElementsAre());
  EXPECT_THAT(facts, Contains("tag script 1"));
}

// The recorder turns the pool's progress events into spans and failures.
TEST(RunRecorderTest, EventsBecomeAttemptsOutcomesAndFailures) {
  std::vector<CaseResult> records(4);
  records[0].files.name = "s.flaky";
  records[1].files.name = "s.leaky";
  records[2].files.name = "s.cut";
  records[3].files.name = "s.noresult";
  const auto origin = base::Clock::now();
  // Two lanes, with workers numbered from 1: events of worker 1 end up in workers[0].
  RunRecorder rec(origin, 2);

  // The attempt number is set before kRun, and the failure before kRetry, because an event takes
  // them from the record as it stands at that moment.
  records[0].attempts = 1;
  rec.event(1, records[0], kRun);
  records[0].failure = AttemptFailure::plain("mismatch", "differs");
  records[0].failure->reason = "mismatch at line 3";
  records[0].failure->detail = "-a\n+b\n";
  rec.event(1, records[0], kRetry);
  records[0].attempts = 2;
  rec.event(1, records[0], kRun);
  rec.event(1, records[0], kRecovered);
  // The record still carries the failure of attempt 1 here. The report must nevertheless show one
  // failure for this case, not a second one for the attempt that passed.
  records[0].status = CaseStatus::kPass;

  records[1].attempts = 1;
  rec.event(2, records[1], kRun);
  rec.event(2, records[1], "PASS");
  // Arrives after PASS has ended the attempt, so it has to mark that finished attempt instead of
  // opening another.
  rec.event(2, records[1], kLeftBehindWarning);
  records[1].status = CaseStatus::kPass;
  records[1].leftBehind = "left behind: table test.t1";

  records[2].attempts = 1;
  rec.event(2, records[2], kRun);  // still under way when the run ends
  // No event ends this attempt; report() has to close it and give it the interrupted outcome.
  records[2].status = CaseStatus::kInterrupted;

  records[3].attempts = 1;
  records[3].status = CaseStatus::kFail;
  records[3].failure = AttemptFailure::plain("error", "no expected result");
  rec.event(1, records[3], "FAIL");  // failed without an attempt

  rec.instanceStart(2, origin, origin + std::chrono::milliseconds(5), true);
  const RunReport r = rec.report(records, RunFacts{}, base::Clock::now());

  // The size checks are assertions, so the test stops before it would index past the end.
  ASSERT_EQ(r.workers.size(), 2u);
  const auto& w1 = r.workers[0].attempts;
  // Two and not three: the FAIL of s.noresult had no kRun before it, so it adds a failure to its
  // case but no span to the lane.
  ASSERT_EQ(w1.size(), 2u);
  EXPECT_EQ(w1[0].outcome, AttemptOutcome::kRetried);
  EXPECT_EQ(w1[1].outcome, AttemptOutcome::kPass);
  EXPECT_EQ(w1[1].attempt, 2);
  // Less or equal, since two clock readings taken close together can be the same.
  EXPECT_LE(w1[0].end, w1[1].start);
  const auto& w2 = r.workers[1].attempts;
  ASSERT_EQ(w2.size(), 2u);
  EXPECT_EQ(w2[0].caseIndex, 1u);
  EXPECT_TRUE(w2[0].leftBehind);
  EXPECT_EQ(w2[1].outcome, AttemptOutcome::kInterrupted);
  EXPECT_EQ(r.workers[1].starts.size(), 1u);
  EXPECT_TRUE(r.workers[0].starts.empty());

  ASSERT_EQ(r.cases[0].failures.size(), 1u);
  EXPECT_TRUE(r.cases[0].failures[0].retried);
  EXPECT_EQ(r.cases[0].failures[0].failure.reason, "mismatch at line 3");
  EXPECT_EQ(r.cases[0].failures[0].diff, "-a\n+b\n");  // the diff it had, not the file's
  EXPECT_TRUE(r.cases[0].flaky());
  ASSERT_EQ(r.cases[3].failures.size(), 1u);
  EXPECT_EQ(r.cases[3].failures[0].failure.message, "no expected result");
  EXPECT_EQ(r.cases[1].leftBehind, "left behind: table test.t1");
}

// Workers report at once; every event lands in its own lane.
TEST(RunRecorderTest, WorkersReportConcurrently) {
  constexpr int kWorkers = 4, kCases = 200;
  // Sized up front, so no record moves while threads hold references into the vector. The names
  // stay unset, which means the case index checked below cannot come from a name.
  std::vector<CaseResult> records(size_t(kWorkers * kCases));
  RunRecorder rec(base::Clock::now(), kWorkers);
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w) {
    // The worker number is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kCases; ++i) {
        // Each thread has its own stretch of 200 records: worker index 1 uses 200 to 399.
        CaseResult& r = records[size_t(w * kCases + i)];
        r.attempts = 1;
        rec.event(w + 1, r, kRun);
        rec.event(w + 1, r, "PASS");
      }
    });
  }
  // report() must not run until the last event has been sent.
  for (std::thread& t : threads) t.join();
  const RunReport r = rec.report(records, RunFacts{}, base::Clock::now());
  for (int w = 0; w < kWorkers; ++w) {
    ASSERT_EQ(r.workers[size_t(w)].attempts.size(), size_t(kCases));
    // The last entry of the first lane is case 199 and that of the fourth is case 799, which shows
    // that lanes neither mix nor lose their order.
    EXPECT_EQ(r.workers[size_t(w)].attempts.back().caseIndex, size_t(w * kCases + kCases - 1));
  }
}

TEST(RunRecorderTest, DiffOfTheLastAttemptIsReadFromItsFileAndCut) {
  TempTree dir;
  // 100 bytes over the limit, so the text has to be cut.
  const std::string big(kHtmlDiffBytes + 100, 'x');
  std::vector<CaseResult> records(1);
  records[0].attempts = 1;
  records[0].status = CaseStatus::kFail;
  RunRecorder rec(base::Clock::now(), 1);
  rec.event(1, records[0], kRun);
  records[0].failure = AttemptFailure::plain("mismatch", "differs");
  // Both a short detail and a diff file are set. The size expected below can be met from the file
  // alone, which shows that it is preferred for the last attempt.
  records[0].failure->detail = "bounded";
  records[0].failure->diffPath = dir.write("case.diff", big);
  rec.event(1, records[0], "FAIL");
  const RunReport r = rec.report(records, RunFacts{}, base::Clock::now());
  ASSERT_EQ(r.cases[0].failures.size(), 1u);
  EXPECT_EQ(r.cases[0].failures[0].diff.size(), kHtmlDiffBytes);
  EXPECT_TRUE(r.cases[0].failures[0].diffCut);
}

TEST(HtmlOptionTest, PagePathIsCheckedBeforeTheRun) {
  TempTree dir;
  // The page need not exist yet; its directory must.
  EXPECT_TRUE(checkPagePath(dir.path() + "/page.html"));
  struct Case {
    std::string path, error;
  } cases[] = {
      {"", "--html needs a file name"},
      {dir.path(), "is a directory"},
      {dir.path() + "/missing/page.html", "no such file or directory"},
      {dir.write("file") + "/page.html", "not a directory"},
  };
  for (const Case& c : cases) {
    const base::Status st = checkPagePath(c.path);
    ASSERT_FALSE(st) << c.path;
    EXPECT_THAT(st.error().text(), HasSubstr(c.error)) << c.path;
  }
}

TEST(HtmlOptionTest, SuiteConfigNamesThePage) {
  SuiteConfig cfg;
  ASSERT_TRUE(parseSuiteConfig("html: reports/run.html\n", cfg));
  EXPECT_EQ(cfg.html, "reports/run.html");
  SuiteConfig empty;
  const base::Status st = parseSuiteConfig("html: ''\n", empty);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), HasSubstr("html must name a file"));
}

TEST(HtmlOptionTest, CommandLineRepeatsTheRunWithoutThePassword) {
  auto o = parseOptions(
      {"--dovrix", "/d x", "--password", "secret", "--html", "p.html", "-j", "2", "s.a*"});
  ASSERT_TRUE(o) << o.error().text();
  // Options come back in the --name=value form whichever way they were typed, so -j 2 becomes
  // --j=2. An argument with a space or a star is quoted as a whole, and -- sets off the case
  // names.
  EXPECT_EQ(runCommandLine(*o), "vantrel '--dovrix=/d x' --html=p.html --j=2 -- 's.a*'");
}

}  // namespace
}  // namespace vantrel::driver
