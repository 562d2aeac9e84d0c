// The HTML run page end to end: a real run with passing, failing, flaky and
// leaking cases writes it, a parser checks its structure, and a headless
// Chromium renders it (its screenshot is kept in the build tree).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "e2e_util.h"
#include "html_check_util.h"
#include "temp_tree_util.h"
#include "vantrel_process_util.h"

namespace vantrel::driver {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::factValues;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using testing::Outcome;
using testing::pageFacts;
using testing::readFile;
using testing::VantrelRun;

class HtmlReportTest : public testing::CaseRunTest {
 protected:
  // A stand-in that gives the instances started after the flaky case's
  // first attempt failed (its instance is kept by then) max_connections=77,
  // so that the case fails on its first attempt and passes on its retry,
  // whichever worker runs it.
  std::string flakyWrapper() {
    const std::string wrapper = tree_.write(
        "dovrix-wrapper", "#!/bin/sh\nif ls -d '" + runs_ +
                              "'/*/failed-w*-x.flaky-attempt1 >/dev/null 2>&1; then\n"
                              "  exec '" VANTREL_DOVRIX
                              "' \"$@\" --parameter max_connections=77\nfi\nexec '" VANTREL_DOVRIX
                              "' \"$@\"\n");
    EXPECT_EQ(::chmod(wrapper.c_str(), 0755), 0);
    return wrapper;
  }
};

TEST_F(HtmlReportTest, RunWithEveryKindOfCaseMakesAPageThatRendersInChromium) {
  for (const char* name : {"p1", "p2", "p3"})
    addCase("s", name, std::string("SELECT '") + name + "' AS v;\n",
            std::string("SELECT '") + name + "' AS v;\nv\n" + name + "\n");
  // Its output and expected result carry markup, an escape sequence and a
  // byte that is not UTF-8.
  addCase("s", "fails", "SELECT 1 AS v;\nSELECT '<script>document.title=1</script>' AS w;\n",
          "SELECT 1 AS v;\nv\n2\nSELECT '<script>document.title=1</script>' AS w;\nw\n"
          "x\xff\x1b[31m\n");
  addCase("s", "leaks", "--disable_query_log\nCREATE TABLE t1 (a INT);\n", "");
  addCase("x", "flaky", "SELECT @@max_connections AS m;\n",
          "SELECT @@max_connections AS m;\nm\n77\n");
  const std::string page = tree_.path() + "/run page.html";
  VantrelRun run = caseRun({"-j", "2", "--html", page});
  run.args[1] = flakyWrapper();
  Outcome o = testing::runVantrel(run);
  EXPECT_EQ(o.status, 1) << o.err;
  ASSERT_THAT(o.err, HasSubstr("passed=4 failed=2 skipped=0 interrupted=0 not_run=0 "
                               "startup_errors=0 retried=2 recovered=1"));

  const std::vector<std::string> facts = pageFacts(page);
  EXPECT_THAT(factValues(facts, "error"), ElementsAre());
  EXPECT_THAT(facts, Contains("tag script 1"));
  EXPECT_THAT(facts, Contains("external no"));
  EXPECT_THAT(factValues(facts, "total"),
              IsSupersetOf({"s-t 6", "s-p 4", "s-f 2", "s-r 1", "s-l 1"}));
  // Failed cases first, in selection order, then the flaky one.
  EXPECT_THAT(factValues(facts, "article"), ElementsAre("c0 FAIL", "c1 FAIL", "c5 FLAKY"));
  // Eight attempts (two of the failing case, two of the flaky one), each a
  // bar; the leaking one marked so.
  const std::vector<std::string> bars = factValues(facts, "bar");
  EXPECT_EQ(bars.size(), 8u);
  EXPECT_THAT(bars, Contains("b-f lk link=c1"));
  EXPECT_EQ(std::count(bars.begin(), bars.end(), "b-r link=c0"), 1);
  EXPECT_EQ(std::count(bars.begin(), bars.end(), "b-r link=c5"), 1);
  EXPECT_EQ(std::count(bars.begin(), bars.end(), "b-p link=c5"), 1);
  // Every instance start is shown: the first of each worker and one per
  // failure.
  EXPECT_GE(factValues(facts, "start").size(), 5u);
  EXPECT_THAT(factValues(facts, "diff-a"), Contains("+<script>document.title=1</script>"));
  EXPECT_THAT(factValues(facts, "diff-d"), Contains("-x\\\\xff\\\\x1b[31m"));
  for (const std::string& kept : factValues(facts, "kept"))
    EXPECT_TRUE(std::filesystem::is_directory(kept)) << kept;
  EXPECT_EQ(factValues(facts, "kept").size(), 4u);
  EXPECT_THAT(factValues(facts, "log-tail").size(), 4u);

  const auto chromium = testing::findChromium();
  if (!chromium) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it)";
  const std::string artifacts = VANTREL_BINARY_DIR "/artifacts";
  std::filesystem::create_directories(artifacts);
  const std::string shot = artifacts + "/html-report.png";
  std::filesystem::remove(shot);
  const testing::Rendered rendered = testing::renderPage(*chromium, page, shot);
  ASSERT_EQ(rendered.status, 0) << rendered.log;
  // The page's script ran to its end; no script error was logged.
  const std::string dom = tree_.write("dom.html", rendered.dom);
  const std::vector<std::string> domFacts = pageFacts(dom);
  EXPECT_THAT(domFacts, Contains("script-ok yes")) << rendered.log;
  EXPECT_THAT(domFacts, Contains("tag script 1"));
  EXPECT_THAT(rendered.log, Not(HasSubstr("Uncaught")));
  // The screenshot is a PNG of the page.
  const std::string png = readFile(shot);
  ASSERT_GT(png.size(), 1000u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
}

// An interrupted run still writes its page, with the attempts under way
// shown as interrupted.
TEST_F(HtmlReportTest, InterruptedRunWritesItsPage) {
  addCase("s", "a", "SELECT 1 AS v;\n", "SELECT 1 AS v;\nv\n1\n");
  addCase("s", "b", "sleep 120;\n", "");
  addCase("s", "c", "sleep 120;\n", "");
  const std::string page = tree_.path() + "/page.html";
  VantrelRun run = caseRun({"-j", "1", "--html", page});
  bool sent = false;
  run.onError = [&](pid_t pid, const std::string& err) {
    if (!sent && err.find("[RUN] [worker=1 s.b") != std::string::npos) {
      sent = true;
      ::kill(pid, SIGINT);
    }
  };
  Outcome o = testing::runVantrel(run);
  ASSERT_TRUE(sent) << o.err;
  EXPECT_EQ(o.status, 1);
  const std::vector<std::string> facts = pageFacts(page);
  EXPECT_THAT(factValues(facts, "error"), ElementsAre());
  EXPECT_THAT(factValues(facts, "bar"), ElementsAre("b-p", "b-i"));
  EXPECT_THAT(factValues(facts, "total"), IsSupersetOf({"s-p 1", "s-i 1", "s-n 1"}));
  EXPECT_THAT(readFile(page), HasSubstr("id=\"interrupted\""));
}

// The page can come from vantrel.yaml too, relative to the test root; the
// command line's --html wins, and a page that cannot be written is refused
// before any server starts.
TEST_F(HtmlReportTest, ConfigurationNamesThePageAndBadPathsAreRefused) {
  addCase("s", "a", "SELECT 1 AS v;\n", "SELECT 1 AS v;\nv\n1\n");
  tree_.write("vantrel.yaml", "html: report.html\n");
  Outcome o = testing::runVantrel(caseRun({}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(factValues(pageFacts(tree_.path() + "/report.html"), "bar"), ElementsAre("b-p"));

  o = testing::runVantrel(caseRun({"--html", tree_.path() + "/missing/page.html"}));
  EXPECT_EQ(o.status, 2);
  EXPECT_THAT(o.err, HasSubstr("--html \"" + tree_.path() + "/missing/page.html\": no such file"));
  EXPECT_THAT(o.err, Not(HasSubstr("[RUN]")));
  tree_.write("vantrel.yaml", "html: no/such/dir/report.html\n");
  o = testing::runVantrel(caseRun({}));
  EXPECT_EQ(o.status, 2);
  EXPECT_THAT(o.err, HasSubstr("vantrel.yaml: html \"" + tree_.path() +
                               "/no/such/dir/report.html\": no such file"));
  o = testing::runVantrel(listRun({"--html", tree_.path() + "/p.html"}));
  EXPECT_EQ(o.status, 2);
  EXPECT_THAT(o.err, HasSubstr("--html applies to case runs"));
}

}  // namespace
}  // namespace vantrel::driver
