/*
 * Pins down the exact text of the progress table and the way it reaches its output. The layout
 * tests build a RowLayout from the case and worker counts and compare whole rows, so a change in
 * width, padding or rounding shows up here. The display tests give ProgressDisplay a callback as
 * its output, to read back what concurrent workers wrote or to make writes fail. The last two
 * tests run base::writeAll over real pipes, one with its reader gone and one with more data than
 * fits at once.
 */
#include "driver/report/progress_display.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "base/text.h"
#include "base/unique_fd.h"

namespace vantrel::driver {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// A field is as wide as its heading or its widest value, whichever is longer. With 12 cases
// "[12/12]" takes 7 characters, so the 8 of PROGRESS count; with 1000 cases "[1000/1000]" needs
// 11. A million workers need 7 digits, so worker 42 becomes "w0000042" and the field grows from 6
// to 8.
TEST(ProgressDisplayTest, ColumnWidthsFollowTheCountsOfCasesAndWorkers) {
  struct Case {
    int64_t total, workers, done;
    int worker;
    std::string progress, workerText;
    size_t indent;
  };
  // indent = progress field + 2 + 11 + 2 + worker field + 2 + 7 + 2 + 9 + 2
  const Case cases[] = {
      {12, 4, 3, 3, "[ 3/12]", "w3", 8 + 2 + 11 + 2 + 6 + 2 + 7 + 2 + 9 + 2},
      {1000, 10, 1, 7, "[   1/1000]", "w07", 11 + 2 + 11 + 2 + 6 + 2 + 7 + 2 + 9 + 2},
      {5, 1000000, 5, 42, "[5/5]", "w0000042", 8 + 2 + 11 + 2 + 8 + 2 + 7 + 2 + 9 + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.progress);
    RowLayout layout(c.total, c.workers, false);
    EXPECT_EQ(layout.progressText(c.done), c.progress);
    EXPECT_EQ(layout.workerText(c.worker), c.workerText);
    EXPECT_EQ(layout.indent(), c.indent);
  }
}

TEST(ProgressDisplayTest, RowOfTwelveCasesOnFourWorkers) {
  RowLayout layout(12, 4, false);
  // Elapsed time is right-aligned in 9 characters, the other columns are padded on the right. An
  // empty detail adds no line.
  EXPECT_EQ(layout.row({"[ 3/12]", "PASS", "w3", "1/2", "0.50s", "alpha.x", ""}),
            "[ 3/12]   PASS         w3      1/2          0.50s  alpha.x\n");
  EXPECT_EQ(layout.row({"PROGRESS", "STATUS", "WORKER", "ATTEMPT", "ELAPSED", "CASE", ""}),
            "PROGRESS  STATUS       WORKER  ATTEMPT    ELAPSED  CASE\n");
}

TEST(ProgressDisplayTest, DetailLinesStartUnderTheCaseName) {
  RowLayout layout(12, 4, false);
  // The pad is 51 spaces here: 8 + 2 + 11 + 2 + 6 + 2 + 7 + 2 + 9 + 2.
  const std::string pad(layout.indent(), ' ');
  EXPECT_EQ(layout.row({"[ 1/12]", "FAIL", "w1", "2/2", "1.00s", "a.b", "first\nsecond"}),
            "[ 1/12]   FAIL         w1      2/2          1.00s  a.b\n" + pad + "first\n" + pad +
                "second\n");
}

// Times below 10 ms are shown in microseconds, longer ones in seconds with two decimals.
// Microseconds are cut off, not rounded: 9999999 ns gives 9999us, not 10000us.
TEST(ProgressDisplayTest, ElapsedText) {
  const std::pair<base::Duration, std::string> cases[] = {
      {950700ns, "950us"},   {12500ms, "12.50s"}, {10ms, "0.01s"},
      {9999999ns, "9999us"}, {0ns, "0us"},        {61s, "61.00s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(RowLayout::elapsedText("PASS", d), text);
  EXPECT_EQ(RowLayout::elapsedText("RUN", 5s), "-");
}

TEST(ProgressDisplayTest, StatusColours) {
  const std::map<std::string, int> codes = {{"FAIL", 91},   {"PASS", 92},       {"RECOVERED", 92},
                                            {"SKIP", 93},   {"RETRY", 95},      {"RUN", 96},
                                            {"STATUS", 96}, {"INTERRUPTED", 96}};
  for (const auto& [word, code] : codes) EXPECT_EQ(statusColor(word), code) << word;
  // The colour codes enclose the word after it is padded to 11 characters and do not count towards
  // the width, so later columns stay aligned.
  RowLayout layout(1, 1, true);
  EXPECT_EQ(layout.row({"[1/1]", "FAIL", "w1", "1/2", "-", "x", ""}),
            "[1/1]     \x1b[1;91mFAIL       \x1b[0m  w1      1/2              -  x\n");
}

TEST(ProgressDisplayTest, ColourDecision) {
  // The null device counts as interactive here and the regular file does not, so the test needs no
  // terminal.
  base::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  char fileName[] = "/tmp/vantrel-display-XXXXXX";
  base::UniqueFd file(::mkstemp(fileName));
  ::unlink(fileName);
  ASSERT_TRUE(null && file);
  struct Case {
    int fd;
    std::map<std::string, std::string> env;
    bool interactive, color;
  };
  const Case cases[] = {
      {null.get(), {}, true, true},
      {null.get(), {{"TERM", "xterm"}}, true, true},
      {null.get(), {{"NO_COLOR", ""}}, true, false},
      {null.get(), {{"NO_COLOR", "1"}}, true, false},
      {null.get(), {{"TERM", "dumb"}}, true, false},
      {null.get(), {{"TERM", "dumber"}}, true, true},
      {file.get(), {}, false, false},
      {-1, {}, false, false},
  };
  for (const Case& c : cases) {
    // An unset variable must come back as nullptr, distinct from an empty one: an empty NO_COLOR
    // still turns colour off.
    auto lookup = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    DisplayMode mode = detectDisplayMode(c.fd, lookup);
    EXPECT_EQ(mode.interactive, c.interactive) << c.fd;
    EXPECT_EQ(mode.color, c.color) << c.fd;
  }
}

TEST(ProgressDisplayTest, EventsCountFinalCasesAndNeverInterleave) {
  std::string text;
  ProgressDisplay display(40, 4, {true, false}, [&](std::string_view piece) {
    text.append(piece);  // the display's lock serialises the calls
    return base::ok();
  });
  display.header("/tmp/run");
  std::vector<std::thread> threads;
  for (int w = 1; w <= 4; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 10; ++i) {
        CaseResult record;
        record.files = SelectedCase{"case" + std::to_string(w), "", ""};
        record.attempts = 1;
        // The last argument says whether the case is finished. RUN passes false and must not raise
        // the count.
        display.event(w, record, kRun, "", false);
        display.event(w, record, statusWord(CaseStatus::kFail), "line one\nline two", true);
      }
    });
  }
  // The text is read below without the display's lock, so all workers must have ended first.
  for (auto& t : threads) t.join();
  const auto lines = base::split(text, '\n');
  ASSERT_EQ(lines.size(), 2 + 40 * 4 + 1u);  // header, 4 lines per pair, final ""
  EXPECT_EQ(lines[0], "Running 40 cases on 4 workers in /tmp/run");
  EXPECT_EQ(lines[1], "PROGRESS  STATUS       WORKER  ATTEMPT    ELAPSED  CASE");
  RowLayout layout(40, 4, false);
  const std::string pad(layout.indent(), ' ');
  // Workers interleave between their events, never inside one: every FAIL
  // row is followed by its own two detail lines, and the count rises by one.
  int lastDone = 0;
  int runs = 0;
  // The bound leaves out the empty string that split returns after the final newline.
  for (size_t i = 2; i + 1 < lines.size();) {
    if (lines[i].find("RUN ") != std::string::npos) {
      ++runs;
      ++i;
      continue;
    }
    ASSERT_THAT(lines[i], HasSubstr("FAIL ")) << i;
    ASSERT_LT(i + 2, lines.size());
    EXPECT_EQ(lines[i + 1], pad + "line one");
    EXPECT_EQ(lines[i + 2], pad + "line two");
    // stoi skips the space after the bracket and stops at the slash, so "[ 7/40]" gives 7.
    int done = std::stoi(lines[i].substr(1));
    EXPECT_EQ(done, lastDone + 1);
    lastDone = done;
    i += 3;
  }
  EXPECT_EQ(runs, 40);
  EXPECT_EQ(lastDone, 40);
}

TEST(ProgressDisplayTest, KeepsTheFirstWriteError) {
  int calls = 0;
  ProgressDisplay display(1, 1, {}, [&](std::string_view) -> base::Status {
    return base::errorf("write standard error: failure {}", ++calls);
  });
  EXPECT_FALSE(display.writeError());
  display.write("a\n");
  display.write("b\n");
  ASSERT_TRUE(display.writeError());
  EXPECT_EQ(display.writeError()->text(), "write standard error: failure 1");
  // A failed write does not stop later ones: both reach the callback, but only the first error is
  // kept.
  EXPECT_EQ(calls, 2);
}

// With SIGPIPE ignored the write returns an error; by default the signal would end the test
// process.
TEST(ProgressDisplayTest, WritingToAClosedPipeIsAnError) {
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  base::UniqueFd writer(fds[1]);
  auto st = base::writeAll(writer.get(), "row\n", "standard error");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write standard error: broken pipe");
}

TEST(ProgressDisplayTest, LargeWritesArriveWhole) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd reader(fds[0]), writer(fds[1]);
  // More than a pipe holds, so the write is split into several calls.
  const std::string big(1 << 20, 'x');
  std::string got;
  // The reader has to run alongside the write, which would otherwise block for good once the pipe
  // is full.
  std::thread drain([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(reader.get(), buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  });
  EXPECT_TRUE(base::writeAll(writer.get(), big, "pipe"));
  // Closing the write end is what makes read return 0 and ends the thread; joining before this
  // would hang.
  writer.reset();
  drain.join();
  EXPECT_EQ(got, big);
}

}  // namespace
}  // namespace vantrel::driver
