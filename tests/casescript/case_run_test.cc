// The case entry: comparison, score columns, and whole cases against the
// MariaDB stand-in.
#include "casescript/interpreter/case_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "base/unique_fd.h"
#include "casescript/results/result_comparison.h"
#include "casescript/results/score_tracker.h"
#include "casescript/script/script_errors.h"
#include "server_util.h"

namespace vantrel::casescript {
namespace {

namespace fs = std::filesystem;

// Owns a directory for one test and removes it with its content on destruction. Names given to its
// methods are relative to it and may contain subdirectories.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in place, so it needs this writable string, which afterwards holds
    // the real path.
    std::string tmpl = (fs::temp_directory_path() / "vantrel-case-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp";
    path_ = tmpl;
  }
  ~TempDir() {
    // With an error code remove_all reports a failure instead of throwing; an exception leaving a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string write(const std::string& name, std::string_view content) const {
    fs::path p = fs::path(path_) / name;
    fs::create_directories(p.parent_path());
    // Binary mode keeps line ends such as \r\n byte for byte, which the comparison tests depend
    // on.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string read(const std::string& name) const {
    std::ifstream f(fs::path(path_) / name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string operator/(const std::string& name) const { return (fs::path(path_) / name).string(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

base::Context bg() { return base::Context::background(); }

// Compares two texts as the case entry compares output and result files.
base::Status compareTexts(const std::string& expected, const std::string& actual,
                          ResultOptions options, const ScoreTracker* tracker = nullptr) {
  // Declared before the descriptors, so these are closed before the directory is removed.
  TempDir d;
  std::string e = d.write("r", expected), a = d.write("o", actual);
  base::UniqueFd ef(::open(e.c_str(), O_RDONLY)), af(::open(a.c_str(), O_RDONLY));
  // The actual output goes first here, the reverse of this helper's own parameter order.
  return compareOutput(af.get(), ef.get(), "x.result", options, tracker);
}

TEST(CompareOutput, LineByLine) {
  struct Case {
    std::string expected, actual;
    bool trim;
    int mismatchLine;  // 0: equal
    std::string wantLine, gotLine;
  };
  const Case cases[] = {
      {"a\nb\n", "a\nb\n", false, 0, "", ""},
      {"a\n", "a", false, 1, "a\n", "a"},
      {"a", "a", false, 0, "", ""},
      {"a\n", "a\nextra\n", false, 2, "", "extra\n"},
      {"a\nb\n", "a\n", false, 2, "b\n", ""},
      {"x  \n", "x\n", true, 0, "", ""},
      {"x\t \n", "x\n", true, 0, "", ""},
      {"x\r\n", "x\n", true, 1, "x\r\n", "x\n"},
      {"x\r\n", "x\n", false, 1, "x\r\n", "x\n"},
      {"", "", false, 0, "", ""},
  };
  for (const Case& c : cases) {
    ResultOptions o;
    o.ignoreTrailingSpace = c.trim;
    base::Status st = compareTexts(c.expected, c.actual, o);
    if (c.mismatchLine == 0) {
      EXPECT_TRUE(st) << base::quote(c.expected) << " vs " << base::quote(c.actual);
      continue;
    }
    ASSERT_FALSE(st) << base::quote(c.expected);
    const auto* m = st.error().find<ResultMismatch>();
    ASSERT_NE(m, nullptr) << st.error().text();
    EXPECT_EQ(m->lineNumber, c.mismatchLine);
    EXPECT_EQ(m->expectedLine, c.wantLine);
    EXPECT_EQ(m->actualLine, c.gotLine);
    // The line number in the text must agree with the one in the detail object.
    EXPECT_EQ(st.error().text(), "x.result:" + std::to_string(c.mismatchLine) + ": result differs");
  }
}

// Blanks before the line end go, and the line end itself (\n, \r\n or a lone \r) stays: "a  \r\n"
// becomes "a\r\n".
TEST(TrimResultLine, KeepsTheLineEnd) {
  const std::pair<std::string, std::string> cases[] = {
      {"a \t\n", "a\n"}, {"a  \r\n", "a\r\n"}, {"a \r", "a\r"},
      {"a  ", "a"},      {" \n", "\n"},        {"a", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimResultLine(in), want) << base::quote(in);
}

// Digits past the limit are cut, not rounded: 0.98765 with two decimals gives 0.98. Shorter
// numbers aren't padded, and exponent notation is left alone.
TEST(ScoreColumns, TruncateAndNormalize) {
  EXPECT_EQ(truncateScore("0.98765", 2), "0.98");
  EXPECT_EQ(truncateScore("-1.5", 2), "-1.5");
  EXPECT_EQ(truncateScore("7", 2), "7");
  EXPECT_EQ(truncateScore("1e-3", 2), "1e-3");
  // Columns count from 0, so column 1 is the second tab-separated field.
  EXPECT_EQ(normalizeScores("1\t0.12345\n", {1}, 2), "1\t0.12\n");
  // A column the line doesn't have is ignored.
  EXPECT_EQ(normalizeScores("1\t0.12345\n", {3}, 2), "1\t0.12345\n");
  // The value of a "_score" key is cut without any column being listed; other keys keep their
  // digits.
  EXPECT_EQ(normalizeScores(R"({"_score": 0.98765, "x": 0.12345})", {}, 2),
            R"({"_score": 0.98, "x": 0.12345})");
}

TEST(ScoreColumns, ComparisonUsesTheRecordedColumnsOfTheActualLine) {
  StringSink file;
  ScoreTracker tracker(file);
  ASSERT_TRUE(tracker.write("h\n"));
  // From here on the tracker treats column 1 of the line after "h" as a score, which the
  // comparisons below rely on.
  tracker.note(2, {1});
  ResultOptions o;
  o.scoreDecimals = 2;
  // Both scores are cut to 0.12 and so match.
  EXPECT_TRUE(compareTexts("h\n1\t0.12345\n", "h\n1\t0.12999\n", o, &tracker));
  // 0.12999 would round to 0.13, but it is cut to 0.12, so the lines differ.
  EXPECT_FALSE(compareTexts("h\n1\t0.13\n", "h\n1\t0.12999\n", o, &tracker));
  // Without a recorded column only the JSON-key rule applies.
  ScoreTracker none(file);
  EXPECT_FALSE(compareTexts("h\n1\t0.12345\n", "h\n1\t0.12999\n", o, &none));
  // Trimming and scores together normalise the trimmed lines.
  o.ignoreTrailingSpace = true;
  // The blanks must go first: they stand behind the score, and both sides then come down to 0.12.
  EXPECT_TRUE(compareTexts("h\n1\t0.12345  \n", "h\n1\t0.12999\n", o, &tracker));
}

// Runs whole cases against the shared server. A test builds a CaseRequest with request(), may
// change it, and passes it to run().
class CaseRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = testing::SharedServer::get(why);
    ASSERT_NE(server_, nullptr) << why;
  }

  // Writes the script and the expected result below `root` and points the request at them. A
  // second call with the same root replaces both files but leaves an existing output file alone,
  // so a test must remove that one itself.
  CaseRequest request(const TempDir& root, const std::string& script, const std::string& result) {
    CaseRequest r;
    r.settings = server_->unixSettings();
    r.port = server_->port();
    r.testRoot = root.path();
    r.testFile = root.write("t/c.test", script);
    r.resultFile = root.write("r/c.result", result);
    r.outputFile = root / "out/case-output.tmp";
    // Only the directory is made; the output file must not exist when the run starts.
    fs::create_directories(root / "out");
    return r;
  }

  testing::SharedServer* server_ = nullptr;
};

TEST_F(CaseRunTest, PassAndMismatch) {
  TempDir root;
  CaseRequest r = request(root, "echo one;\necho $tvmysql_usr at $current_connection;\n",
                          "one\nroot at default\n");
  base::Status st = run(bg(), r);
  EXPECT_TRUE(st) << st.error().text();
  // A passing case removes its output file, which also lets the next run use the same path.
  EXPECT_FALSE(fs::exists(r.outputFile));
  // Nothing of the case's temporary directory is left beside the output.
  EXPECT_TRUE(fs::is_empty(root / "out"));

  r = request(root, "echo one;\necho two;\n", "one\nthree\n");
  st = run(bg(), r);
  ASSERT_FALSE(st);
  const auto* m = st.error().find<ResultMismatch>();
  ASSERT_NE(m, nullptr) << st.error().text();
  EXPECT_EQ(m->lineNumber, 2);
  // After a mismatch the output stays on disk, complete up to the end of the script.
  EXPECT_EQ(root.read("out/case-output.tmp"), "one\ntwo\n");
  // A second run on the same output file fails at once.
  st = run(bg(), r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().has(base::ErrorKind::kSystem)) << st.error().text();
}

// The output is buffered across statements, yet a script that reads its own
// output file finds everything it wrote before.
TEST_F(CaseRunTest, CatFileOfTheOwnOutputSeesWhatWasWritten) {
  TempDir root;
  // What the script has written when cat_file runs: the echo, the statement itself, the column
  // name and the row. The command then adds the same text again, so the expected result is this
  // text twice.
  const std::string before = "one\nSELECT 1 AS a;\na\n1\n";
  CaseRequest r =
      request(root, "echo one;\nSELECT 1 AS a;\ncat_file $tvserver_dir/case-output.tmp;\n",
              before + before);
  base::Status st = run(bg(), r);
  EXPECT_TRUE(st) << st.error().text();
}

TEST_F(CaseRunTest, EndingsOfAScript) {
  TempDir root;
  // exit ends the script with success; the comparison still runs.
  CaseRequest r = request(root, "echo half;\nexit;\necho never;\n", "half\nrest\n");
  base::Status st = run(bg(), r);
  ASSERT_FALSE(st);
  ASSERT_NE(st.error().find<ResultMismatch>(), nullptr) << st.error().text();
  // The mismatch kept its output, which would make the next run fail before its script starts.
  fs::remove(r.outputFile);

  // The script ends while --error still waits for the statement it applies to.
  r = request(root, "echo a;\n--error 1062\n", "a\n");
  st = run(bg(), r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().has(base::ErrorKind::kScript));
  EXPECT_EQ(st.error().text(), r.testFile + ": missing statement after --error");
  // Unlike a mismatch, a script error leaves no output file behind.
  EXPECT_FALSE(fs::exists(r.outputFile));

  r = request(root, "skip not today;\n", "");
  st = run(bg(), r);
  ASSERT_FALSE(st);
  // A skip is reported as a failed status with its own error type, so callers have to look for it
  // to tell it from a real failure.
  ASSERT_NE(st.error().find<SkipError>(), nullptr) << st.error().text();

  // A missing result file fails before the script runs.
  r = request(root, "echo a;\n", "");
  fs::remove(r.resultFile);
  st = run(bg(), r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().has(base::ErrorKind::kSystem));
  // The path is shared with the skipped run before, so this also shows that the skip left no
  // output.
  EXPECT_FALSE(fs::exists(r.outputFile));
}

TEST_F(CaseRunTest, SessionSqlRunsFirstAndNamesItsFailure) {
  TempDir root;
  CaseRequest r = request(root, "echo a;\n", "a\n");
  // The session statement adds nothing to the case output, so the expected result is still only
  // the echo.
  r.sessionSql = "SET @x = 1";
  EXPECT_TRUE(run(bg(), r));
  r.sessionSql = "SELECT * FROM no_such_table";
  base::Status st = run(bg(), r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("suite session initialization: ")) << st.error().text();
  // The prefix wraps the server's error without hiding its kind.
  EXPECT_TRUE(st.error().has(base::ErrorKind::kServer));
}

TEST_F(CaseRunTest, InitializeRunsFilesInOrder) {
  TempDir root;
  // Covers comment lines, a bare "--", a \r\n line end, a changed delimiter and a system command.
  // Once the delimiter is "//", a statement ends only there.
  std::string a = root.write("a.sql",
                             "# comment\n--\n-- another\nCREATE DATABASE IF NOT EXISTS init_a;\r\n"
                             "DELIMITER //\nCREATE TABLE IF NOT EXISTS init_a.t (x INT)//\n"
                             "system sleep 0.05//\n");
  std::string b = root.write("b.sql", "INSERT INTO init_a.t VALUES (1);\n");
  // The second file inserts into the table made by the first, so running them in the other order
  // would fail.
  base::Status st = initialize(bg(), server_->unixSettings(), {a, b});
  ASSERT_TRUE(st) << st.error().text();

  std::string bad = root.write("bad.sql", "delimiter\n");
  st = initialize(bg(), server_->unixSettings(), {bad});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), bad + ": invalid delimiter at line 1");

  // The sleep above prints nothing and succeeds; this command prints text, and the file fails with
  // the line of that command.
  std::string echo = root.write("echo.sql", "SELECT 1;\nsystem echo hi;\n");
  st = initialize(bg(), server_->unixSettings(), {echo});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with(echo + ": line 2: ")) << st.error().text();
  EXPECT_TRUE(st.error().has(base::ErrorKind::kServer));
  (void)initialize(bg(), server_->unixSettings(),
                   {root.write("drop.sql", "DROP DATABASE init_a;\n")});
}

}  // namespace
}  // namespace vantrel::casescript
