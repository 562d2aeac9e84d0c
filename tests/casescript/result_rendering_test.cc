/*
 * Checks how replies turn into text. The first half calls the helpers for cell widths, footers,
 * metadata lines and plain rows on literal input. The second half sends SQL to a real server: the
 * fixture opens one session for the whole suite and creates its tables, run() queries and passes
 * the rows to renderResult(), then adds SHOW WARNINGS when needed, and render() returns the text
 * with the error. The session and its trackers are shared by the tests, so settings changed on it
 * are put back.
 */
#include "casescript/results/result_rendering.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/text.h"
#include "casescript/results/result_rewriting.h"
#include "casescript/script/memory_budget.h"
#include "casescript/session/session.h"
#include "mysql/server_error.h"
#include "server_util.h"

namespace vantrel::casescript {
namespace {

base::Context bg() { return base::Context::background(); }

// ---------------------------------------------------------------------------
// Display cells.

std::string utf8(char32_t cp) {
  // Encodes one code point in one to four bytes by its size: 0x10FF becomes E1 83 BF. The argument
  // must be a Unicode scalar value.
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

TEST(CellWidth, CountsCodePointsAndSkipsInvalidBytes) {
  // Two rules meet in this table. Undecodable bytes count nothing, and four-byte sequences count
  // nothing either, even when valid. Control characters such as TAB and line feed count one cell.
  struct Case {
    std::string text;
    int cells;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\tb\n", 4},
      {"\xc3\xa9", 1},                  // é: two bytes, one cell
      {"\xe6\xbc\xa2\xe5\xad\x97", 4},  // two CJK ideographs
      {"\xf0\x9f\x98\x80", 0},          // four-byte sequence
      {"x\xf0\x9f\x98\x80y", 2},        // around a four-byte sequence
      {"\xff", 0},                      // never a UTF-8 byte
      {"\xc3", 0},                      // truncated sequence
      {"\xe6\xbc", 0},                  // truncated three-byte sequence
      {"\xc0\x80", 0},                  // overlong NUL
      {"\xe0\x80\xaf", 0},              // overlong slash
      {"\xed\xa0\x80", 0},              // a surrogate is not a scalar value
      {"\xf4\x90\x80\x80", 0},          // above U+10FFFF
      {"\x80"
       "a",
       1},  // stray continuation byte, then a
      {"\xe6\xbc"
       "a",
       1},                  // truncated, the decoder resumes at a
      {"\xef\xbf\xbd", 1},  // U+FFFD itself is an ordinary code point
      {utf8(0x10FF), 1},    // last code point below the first range
      {utf8(0xFFFF), 1},
  };
  for (const Case& c : cases) {
    // Quoted because several texts are not valid UTF-8 and would garble the failure message.
    EXPECT_EQ(cellWidth(c.text), c.cells) << base::quote(c.text);
  }
}

TEST(CellWidth, EastAsianWideTextTakesTwoCellsPerCharacter) {
  struct Case {
    std::string text;
    int cells;
  };
  // Width goes by character, not by block alone: U+3000 takes two cells, while U+303F from the
  // same block takes one. The narrow sample has 5 + 1 + 6 + 1 + 3 = 16 characters and as many
  // cells.
  const Case cases[] = {
      {"日本語", 6},                    // CJK ideographs
      {"ひらがな", 8},                  // hiragana
      {"カタカナ", 8},                  // katakana
      {"한국어", 6},                    // Hangul syllables
      {"\xe1\x84\x80\xe1\x85\xa1", 3},  // a conjoining Hangul initial (2), then a vowel (1)
      {"ＡＢＣ", 6},                    // fullwidth Latin
      {"\xe3\x80\x80", 2},              // the ideographic space
      {"ｶﾀｶﾅ", 4},                      // halfwidth katakana stays narrow
      {"naïve Привет αβγ", 16},         // Latin, Cyrillic and Greek are narrow
      {"─┼─", 3},                       // box drawing is narrow
      {"表 table", 8},                  // mixed
      {"\xe3\x80\xbf", 1},              // U+303F, the half fill space, is narrow
  };
  for (const Case& c : cases) EXPECT_EQ(cellWidth(c.text), c.cells) << c.text;
}

TEST(ColumnKinds, NumericTypesAndScoreColumns) {
  // Numeric types are right-aligned in tables and get an extra flag bit in the metadata. 246 is
  // what the DECIMAL column of rr_w reports further down.
  for (int type : {0, 1, 2, 3, 4, 5, 6, 8, 9, 13, 246})
    EXPECT_TRUE(mysql::numericType(type)) << type;
  for (int type : {7, 10, 11, 12, 14, 15, 16, 245, 247, 248, 249, 250, 251, 252, 253, 254, 255})
    EXPECT_FALSE(mysql::numericType(type)) << type;

  // A score column starts with an underscore and ends in "_score", in lower case. "score" and
  // "_Score" do not qualify. The result holds positions counted from zero.
  const std::vector<std::string> names = {"id",     "_score", "_keyword_score", "score",
                                          "_Score", "x",      "_semantic_score"};
  EXPECT_EQ(namedScoreColumns(names), (ScoreColumns{1, 2, 6}));
  EXPECT_TRUE(namedScoreColumns(std::vector<std::string>{"a", "b"}).empty());
}

TEST(Footers, InfoTextAndTrackerLines) {
  // Set in the reverse of the printing order: the output goes by type number, so the system
  // variables come first. Type 9 has no name and is left out.
  mysql::TrackerValues trackers;
  trackers.set(mysql::kTrackSchema, {"db2"});
  trackers.set(mysql::kTrackSystemVariables, {"autocommit", "OFF"});
  trackers.set(9, {"never printed"});
  // The length argument keeps the two zero bytes after the 15 characters.
  const std::string info("Rows matched: 1\0\0", 17);
  struct Case {
    std::string name;
    FooterSwitches switches;
    uint64_t affected;
    std::string info;
    std::string want;
  };
  const std::string trackerLines =
      "-- Tracker : SESSION_TRACK_SYSTEM_VARIABLES\n-- autocommit\n-- OFF\n\n"
      "-- Tracker : SESSION_TRACK_SCHEMA\n-- db2\n\n";
  // An empty info gives no info line, but one of zero bytes only still gives "info: " with nothing
  // behind it. So whether to print is decided on the untrimmed text. The count is unsigned 64-bit
  // and has to print in full.
  const Case cases[] = {
      {"both off", {}, 4, info, ""},
      {"info without its trailing zero bytes",
       {.info = true},
       4,
       info,
       "affected rows: 4\ninfo: Rows matched: 1\n"},
      {"no info text", {.info = true}, 0, "", "affected rows: 0\n"},
      {"info of zero bytes only",
       {.info = true},
       1,
       std::string(2, '\0'),
       "affected rows: 1\ninfo: \n"},
      {"largest count and trackers",
       {.info = true, .track = true},
       18446744073709551615ull,
       "",
       "affected rows: 18446744073709551615\n" + trackerLines},
      {"trackers only", {.track = true}, 7, info, trackerLines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    appendFooter(out, c.switches, c.affected, c.info, trackers);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Metadata, OneLinePerColumnThroughTheRewrite) {
  // Takes the alias before the original for both table and column, while the printed line shows
  // the original first.
  auto column = [](std::string schema, std::string table, std::string orgTable, std::string name,
                   std::string orgName, uint16_t charset, uint8_t type, uint16_t flags,
                   uint8_t decimals, uint32_t length) {
    mysql::ColumnInfo c;
    c.catalog = "def";
    c.schema = std::move(schema);
    c.table = std::move(table);
    c.orgTable = std::move(orgTable);
    c.name = std::move(name);
    c.orgName = std::move(orgName);
    c.charset = charset;
    c.type = type;
    c.flags = flags;
    c.decimals = decimals;
    c.length = length;
    return c;
  };
  const std::vector<mysql::ColumnInfo> columns = {
      column("db", "alias", "t1", "c_alias", "c", 63, 7, 129, 0, 19),
      column("db", "", "", "n", "", 63, 3, 0, 0, 11),
      column("", "", "", "s", "", 8, 253, 0, 31, 3),
  };
  const std::vector<uint64_t> maxLengths = {19, 2};  // the third column has none
  std::string out;
  // The rewrite sees the column lines but not the heading, whose "Table_alias" stays in lower
  // case. Only the first match in a line is replaced, so c_alias survives.
  appendMetadata(out, columns, maxLengths, [](std::string_view line) {
    std::string r(line);
    if (auto p = r.find("alias"); p != std::string::npos) r.replace(p, 5, "ALIAS");
    return r;
  });
  // Flags 0 of the numeric type 3 print as 32768, the added 0x8000. Flags 129 have the NOT NULL
  // bit, hence the N.
  EXPECT_EQ(out,
            "Catalog\tDatabase\tTable\tTable_alias\tColumn\tColumn_alias\tType\tLength\tMax "
            "length\tIs_null\tFlags\tDecimals\tCharsetnr\n"
            "def\tdb\tt1\tALIAS\tc\tc_alias\t7\t19\t19\tN\t129\t0\t63\n"
            "def\tdb\t\t\t\tn\t3\t11\t2\tY\t32768\t0\t63\n"
            "def\t\t\t\t\ts\t253\t3\t0\tY\t0\t31\t8\n");
}

TEST(PlainRow, RewritesCellsAndHeadings) {
  ResultFormat format;
  // Keys count from zero, so this replaces the second cell. The replacement text then goes through
  // the replacer as well, which turns "C" into "c!".
  format.columns[1] = "C";
  format.replacer =
      std::make_shared<TextReplacer>(std::vector<TextReplacer::Pair>{{"a", "A"}, {"C", "c!"}});
  const std::vector<std::string> names = {"na", "nb"};
  const std::vector<std::string_view> cells = {"a\tb", "zz"};

  std::string line;
  // A heading is rewritten by the replacer, giving "nA", but is not touched by the column
  // replacement.
  appendHeadings(line, names, format);
  EXPECT_EQ(line, "nA\tnb\n");

  struct Case {
    bool vertical;
    std::string want;
  };
  // In the vertical layout the names in front of the cells stay as they are: "na", not "nA".
  // Neither layout ends the row with a line feed; that is left to the caller.
  for (const Case& c : {Case{false, "A\tb\tc!"}, Case{true, "na\tA\tb\nnb\tc!"}}) {
    format.display.vertical = c.vertical;
    line.clear();
    appendPlainRow(line, names, cells, format);
    EXPECT_EQ(line, c.want);
  }
}

// ---------------------------------------------------------------------------
// Rendering the replies of a real server.

// An output sink that is also the score tracker, the way a case with score
// decimals writes its output.
class RecordingSink : public OutputSink, public ScoreOutput {
 public:
  base::Status write(std::string_view data) override {
    text += data;
    return base::ok();
  }
  // Offsets passed to note() count from the first byte of the sink, so this has to equal the bytes
  // received so far. An OutputWriter in front may hold more, which means a note can point past the
  // current end of text.
  int64_t written() const override { return static_cast<int64_t>(text.size()); }
  void note(int64_t offset, const ScoreColumns& columns) override { notes[offset] = columns; }

  std::string text;
  std::map<int64_t, ScoreColumns> notes;
};

struct Rendered {
  // Holds what was written up to the end even if error is set, so a test can check both the
  // failure and the output before it.
  std::string text;
  std::optional<base::Error> error;
};

class ResultRenderingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Setup problems are kept as text and not asserted here; SetUp() then fails each test with
    // that text. Every early return leaves setUpFailure_ filled in.
    std::string why;
    server_ = testing::SharedServer::get(why);
    if (server_ == nullptr) {
      setUpFailure_ = why;
      return;
    }
    auto opened = openSession(bg(), server_->tcpSettings());
    if (!opened) {
      setUpFailure_ = opened.error().text();
      return;
    }
    // The suite owns the session through a raw pointer from here on, and TearDownTestSuite()
    // deletes it.
    session_ = std::move(*opened).release();
    // OR REPLACE allows a rerun on a server that still has the tables. rr_s2 holds two rows for a
    // = 2 on purpose: a scalar subquery on it succeeds for a = 1 and fails on the next row.
    const char* setup[] = {
        "CREATE OR REPLACE TABLE rr_t (id INT NOT NULL, name VARCHAR(10))",
        "INSERT INTO rr_t VALUES (1, 'ab'), (22, NULL)",
        "CREATE OR REPLACE TABLE rr_w (s VARCHAR(10) CHARACTER SET utf8mb4, n DECIMAL(5,2))",
        ("INSERT INTO rr_w VALUES ('\xc3\xa9', 1.5), ('\xe6\xbc\xa2', -2), "
         "('\xf0\x9f\x98\x80', NULL), ('abcd', 10)"),
        "CREATE OR REPLACE TABLE rr_i (a INT)",
        "CREATE OR REPLACE TABLE rr_s1 (a INT)",
        "INSERT INTO rr_s1 VALUES (1), (2), (3)",
        "CREATE OR REPLACE TABLE rr_s2 (a INT, b INT)",
        "INSERT INTO rr_s2 VALUES (1, 10), (2, 20), (2, 21), (3, 30)",
        "CREATE OR REPLACE PROCEDURE rr_two() BEGIN SELECT 1 AS a; SELECT 2 AS b, 'x' AS c; END",
    };
    for (const char* sql : setup) {
      if (auto st = session_->conn->exec(bg(), sql); !st) {
        setUpFailure_ = std::string(sql) + ": " + st.error().text();
        return;
      }
    }
  }
  static void TearDownTestSuite() {
    // Null when the server or the session could not be set up.
    if (session_ != nullptr) {
      (void)session_->conn->close();
      delete session_;
      session_ = nullptr;
    }
  }
  void SetUp() override { ASSERT_TRUE(setUpFailure_.empty()) << setUpFailure_; }

  // Runs `sql` the way a statement runs: the rows rendered with the
  // session's trackers carried in and out, and with the result log on and
  // warnings counted, "SHOW WARNINGS" rendered in warnings mode.
  static base::Status run(std::string_view sql, const ResultFormat& format, RenderMode mode,
                          OutputWriter& out) {
    Session& s = *session_;
    base::Context ctx = bg();
    VT_ASSIGN(std::unique_ptr<mysql::Rows> rows, s.conn->query(ctx, sql));
    // The trackers are passed by pointer because a result set's footer shows those of an earlier
    // OK, possibly from a previous statement.
    base::Status rendered = renderResult(ctx, *rows, mode, out, format, &s.trackers);
    // The warning count is read after rendering because it arrives with the packet that ends the
    // rows. A failed statement, or one with the log off, gets no warnings block.
    if (!rendered || !mode.log || rows->warnings() == 0) return rendered;
    VT_ASSIGN(std::unique_ptr<mysql::Rows> warnings, s.conn->query(ctx, "SHOW WARNINGS"));
    // The null pointer keeps the SHOW WARNINGS reply away from the session's trackers. The format
    // is the statement's own, so its replacements and layout apply to the warnings too.
    return renderResult(ctx, *warnings, RenderMode{.warnings = true, .log = true, .hold = false},
                        out, format, nullptr);
  }

  static Rendered render(std::string_view sql, const ResultFormat& format = {},
                         RenderMode mode = {}) {
    StringSink sink;
    OutputWriter out(&sink);
    base::Status st = run(sql, format, mode, out);
    // Without the flush, bytes still in the writer's buffer would be absent from sink.text(). It
    // runs after an error as well.
    EXPECT_TRUE(out.flush());
    return {sink.text(), st.optionalError()};
  }

  static ResultFormat withDisplay(const std::function<void(Display&)>& set) {
    ResultFormat f;
    set(f.display);
    return f;
  }

  static void exec(std::string_view sql) {
    // The ASSERT returns from this helper only; the calling test goes on, marked as failed.
    auto st = session_->conn->exec(bg(), sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().text();
  }

  static inline testing::SharedServer* server_ = nullptr;
  static inline Session* session_ = nullptr;
  static inline std::string setUpFailure_;
};

constexpr std::string_view kIdName = "SELECT id, name FROM rr_t ORDER BY id";
// The numeric id is right-aligned, the text left-aligned. A border has two dashes more than the
// widest cell, one for the blank on either side: four for "22", six for "name".
constexpr std::string_view kIdNameTable =
    "+----+------+\n"
    "| id | name |\n"
    "+----+------+\n"
    "|  1 | ab   |\n"
    "| 22 | NULL |\n"
    "+----+------+\n";

TEST_F(ResultRenderingTest, Layouts) {
  struct Case {
    std::string name;
    std::string sql;
    ResultFormat format;
    RenderMode mode;
    std::string want;
  };
  // Sets the switch on a copy, since sorted belongs to ResultFormat itself and is out of reach of
  // withDisplay().
  auto sorted = [](ResultFormat f) {
    f.sorted = true;
    return f;
  };
  // The sorted case queries in descending order, so the ascending output can only come from the
  // sort; the heading stays on top. X'00410A42' is a zero byte, 'A', a line feed and 'B'. The
  // plain layout writes those bytes unchanged, hence the string with an explicit length of 14. The
  // table counts them as four cells and draws six dashes.
  const Case cases[] = {
      {"plain", std::string(kIdName), {}, {}, "id\tname\n1\tab\n22\tNULL\n"},
      {"version 2 is plain",
       std::string(kIdName),
       withDisplay([](Display& d) { d.version = 2; }),
       {},
       "id\tname\n1\tab\n22\tNULL\n"},
      {"vertical",
       std::string(kIdName),
       withDisplay([](Display& d) { d.vertical = true; }),
       {},
       "id\t1\nname\tab\nid\t22\nname\tNULL\n"},
      {"table 3",
       std::string(kIdName),
       withDisplay([](Display& d) { d.version = 3; }),
       {},
       std::string(kIdNameTable)},
      {"table 4 wins over vertical",
       std::string(kIdName),
       withDisplay([](Display& d) {
         d.version = 4;
         d.vertical = true;
       }),
       {},
       std::string(kIdNameTable)},
      {"plain with info",
       std::string(kIdName),
       withDisplay([](Display& d) { d.info = true; }),
       {},
       "id\tname\n1\tab\n22\tNULL\naffected rows: 2\n"},
      {"table with info: footer after the closing border",
       std::string(kIdName),
       withDisplay([](Display& d) {
         d.version = 3;
         d.info = true;
       }),
       {},
       std::string(kIdNameTable) + "affected rows: 2\n"},
      {"sorted",
       "SELECT id, name FROM rr_t ORDER BY id DESC",
       sorted({}),
       {},
       "id\tname\n1\tab\n22\tNULL\n"},
      {"result log off writes nothing, not even footers",
       std::string(kIdName),
       withDisplay([](Display& d) { d.info = true; }),
       {.log = false},
       ""},
      {"empty plain result: the heading only", "SELECT id FROM rr_t WHERE id < 0", {}, {}, "id\n"},
      {"empty table: two borders in a row",
       "SELECT id FROM rr_t WHERE id < 0",
       withDisplay([](Display& d) { d.version = 3; }),
       {},
       "+----+\n| id |\n+----+\n+----+\n"},
      {"binary values are written as they are",
       "SELECT X'00410A42' AS b, NULL AS n",
       {},
       {},
       std::string("b\tn\n\0A\nB\tNULL\n", 14)},
      {"table: NUL becomes a space, a line feed stays",
       "SELECT X'00410A42' AS b",
       withDisplay([](Display& d) { d.version = 3; }),
       {},
       "+------+\n| b    |\n+------+\n|  A\nB |\n+------+\n"},
      {"statement without columns: its own footer",
       "INSERT INTO rr_i VALUES (1), (2)",
       withDisplay([](Display& d) { d.info = true; }),
       {},
       "affected rows: 2\ninfo: Records: 2  Duplicates: 0  Warnings: 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rendered r = render(c.sql, c.format, c.mode);
    // The message is evaluated only when the check fails, that is when error has a value, so the
    // dereference is valid.
    EXPECT_FALSE(r.error) << r.error->text();
    EXPECT_EQ(r.text, c.want);
  }
}

TEST_F(ResultRenderingTest, WideMultiByteAndNumericCellsInTables) {
  // Column s is four cells wide for "abcd" and n five for "-2.00" and "10.00". NULL follows its
  // column's alignment and is therefore pushed right in n.
  const std::string table =
      "+------+-------+\n"
      "| s    | n     |\n"
      "+------+-------+\n";
  const std::string e = "| \xc3\xa9    |  1.50 |\n";               // é: one cell, three fill
  const std::string han = "| \xe6\xbc\xa2   | -2.00 |\n";          // wide: two cells
  const std::string smile = "| \xf0\x9f\x98\x80     |  NULL |\n";  // no cell: four fill
  const std::string abcd = "| abcd | 10.00 |\n";
  const std::string bottom = "+------+-------+\n";

  ResultFormat f = withDisplay([](Display& d) { d.version = 3; });
  Rendered r = render("SELECT s, n FROM rr_w", f);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.text, table + e + han + smile + abcd + bottom);

  // Sorted table lines: by their bytes, after the top and before the bottom.
  f.sorted = true;
  r = render("SELECT s, n FROM rr_w", f);
  EXPECT_FALSE(r.error);
  // The lines first differ after "| ", where the bytes are 61, C3, E6 and F0.
  EXPECT_EQ(r.text, table + abcd + e + han + smile + bottom);

  // The fill stops at 1024 cells; the border keeps the full width.
  r = render("SELECT REPEAT('a', 1030) AS w UNION ALL SELECT 'b'",
             withDisplay([](Display& d) { d.version = 3; }));
  EXPECT_FALSE(r.error);
  const std::string border = "+" + std::string(1032, '-') + "+\n";
  // The widest cell has 1030 characters, so the border has 1032 dashes. The short cells end at 1 +
  // 1023 = 1024 cells, which leaves their right edge six columns short of the border, while the
  // long value is written in full.
  EXPECT_EQ(r.text, border + "| w" + std::string(1023, ' ') + " |\n" + border + "| " +
                        std::string(1030, 'a') + " |\n" + "| b" + std::string(1023, ' ') + " |\n" +
                        border);
}

TEST_F(ResultRenderingTest, HeldResultsPrintDataLinesAfterAllHeadings) {
  ResultFormat info = withDisplay([](Display& d) { d.info = true; });
  struct Case {
    std::string name;
    std::string sql;
    ResultFormat format;
    bool hold;
    std::string want;
  };
  // Holding prints the headings of all results, then all data lines, then the footers in order.
  // For tables, each bottom border waits together with its footer. CALL ends with an OK of its
  // own, which explains the third footer with 0 rows. In the sorted case, lines of different
  // results are sorted as one list, so 'a' from the second comes before 'b' from the first.
  const Case cases[] = {
      {"CALL held", "CALL rr_two()", info, true,
       "a\nb\tc\n1\n2\tx\naffected rows: 1\naffected rows: 1\naffected rows: 0\n"},
      {"CALL not held", "CALL rr_two()", info, false,
       "a\n1\naffected rows: 1\nb\tc\n2\tx\naffected rows: 1\naffected rows: 0\n"},
      {"CALL held as tables", "CALL rr_two()", withDisplay([](Display& d) {
         d.version = 3;
         d.info = true;
       }),
       true,
       "+---+\n| a |\n+---+\n"
       "+---+---+\n| b | c |\n+---+---+\n"
       "| 1 |\n| 2 | x |\n"
       "+---+\naffected rows: 1\n+---+---+\naffected rows: 1\naffected rows: 0\n"},
      {"multi-statement: the INSERT footer before the SELECT footer",
       "INSERT INTO rr_i VALUES (7); SELECT a FROM rr_i WHERE a = 7", info, true,
       "a\n7\naffected rows: 1\naffected rows: 1\n"},
      {"held and sorted over both results", "SELECT 'b' AS x; SELECT 'a' AS y",
       [] {
         ResultFormat f;
         f.sorted = true;
         return f;
       }(),
       true, "x\ny\na\nb\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rendered r = render(c.sql, c.format, {.hold = c.hold});
    EXPECT_FALSE(r.error) << r.error->text();
    EXPECT_EQ(r.text, c.want);
  }
}

TEST_F(ResultRenderingTest, SortedLinesAreCutAtLineFeedsAndStopAtLeadingNul) {
  ResultFormat sorted;
  sorted.sorted = true;
  ResultFormat sortedVertical = sorted;
  sortedVertical.display.vertical = true;
  struct Case {
    std::string name;
    std::string sql;
    ResultFormat format;
    std::string want;
  };
  // Rows are joined and cut at line feeds before sorting, so 'b', 'z\na' and 'y' become four
  // lines. A NUL inside a piece cuts that piece; a NUL at its start ends the whole list. In the
  // third case 'a' arrives after such a piece and is lost, although it would sort first.
  const Case cases[] = {
      {"a value with a line feed gives two sorted lines",
       "SELECT 'b' AS v UNION ALL SELECT CONCAT('z', CHAR(10), 'a') UNION ALL SELECT 'y'", sorted,
       "v\na\nb\ny\nz\n"},
      {"a NUL inside a value cuts it", "SELECT CONCAT('c', CHAR(0), 'a') AS v UNION ALL SELECT 'b'",
       sorted, "v\na\nb\nc\n"},
      {"a piece beginning with NUL drops it and every later line",
       "SELECT 'b' AS v UNION ALL SELECT CONCAT(CHAR(0), 'x') UNION ALL SELECT 'a'", sorted,
       "v\nb\n"},
      {"bytes sort unsigned: a prefix first, high bytes last",
       "SELECT 'ab' AS v UNION ALL SELECT X'C3A9' UNION ALL SELECT 'a' UNION ALL SELECT 'B'",
       sorted, "v\nB\na\nab\n\xc3\xa9\n"},
      {"vertical lines are sorted one by one", "SELECT 2 AS b, 1 AS a", sortedVertical,
       "a\t1\nb\t2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rendered r = render(c.sql, c.format);
    EXPECT_FALSE(r.error) << r.error->text();
    EXPECT_EQ(r.text, c.want);
  }
}

TEST_F(ResultRenderingTest, WarningsFollowTheStatementAndItsFooter) {
  const std::string warning = "Warning\t1292\tTruncated incorrect INTEGER value: 'x'";
  struct Case {
    std::string name;
    ResultFormat format;
    std::string want;
  };
  // The block comes after the footer and has no column heading or footer of its own, which is why
  // "affected rows" appears once. With the table layout the warnings are still plain; with the
  // vertical one they are vertical, with their column names.
  const Case cases[] = {
      {"plain", withDisplay([](Display& d) { d.info = true; }),
       "CAST('x' AS SIGNED)\n0\naffected rows: 1\nWarnings:\n" + warning + "\n"},
      {"never as a table", withDisplay([](Display& d) { d.version = 3; }),
       "+---------------------+\n| CAST('x' AS SIGNED) |\n+---------------------+\n"
       "|                   0 |\n+---------------------+\nWarnings:\n" +
           warning + "\n"},
      {"vertical", withDisplay([](Display& d) { d.vertical = true; }),
       "CAST('x' AS SIGNED)\t0\nWarnings:\nLevel\tWarning\nCode\t1292\n"
       "Message\tTruncated incorrect INTEGER value: 'x'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rendered r = render("SELECT CAST('x' AS SIGNED)", c.format);
    EXPECT_FALSE(r.error) << r.error->text();
    EXPECT_EQ(r.text, c.want);
  }

  // replace_column reaches the warnings' rows too.
  ResultFormat replaced;
  // Index 1 is the second column, Code. The SELECT has a single column and is not affected.
  replaced.columns[1] = "####";
  Rendered r = render("SELECT CAST('x' AS SIGNED)", replaced);
  EXPECT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.text, "CAST('x' AS SIGNED)\n0\nWarnings:\nWarning\t####\t" +
                        warning.substr(warning.rfind('\t') + 1) + "\n");

  // A statement that reported warnings the server keeps none of
  // (max_error_count=0) still shows the heading.
  exec("SET SESSION max_error_count = 0");
  r = render("SELECT CAST('x' AS SIGNED)", {});
  // Restored directly after the render and ahead of the checks, because the other tests use the
  // same session.
  exec("SET SESSION max_error_count = DEFAULT");
  EXPECT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.text, "CAST('x' AS SIGNED)\n0\nWarnings:\n");
}

// The lines of `text` (each ended by a line feed), split at TABs.
std::vector<std::vector<std::string>> tabFields(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  std::vector<std::string> all = base::split(text, '\n');
  // The line feed at the end makes split() return one empty piece too many. Only that one is
  // removed, so real empty lines before it still count.
  if (!all.empty() && all.back().empty()) all.pop_back();
  for (const std::string& line : all) lines.push_back(base::split(line, '\t'));
  return lines;
}

TEST_F(ResultRenderingTest, MetadataComesFirstWithMaxLengths) {
  const std::string heading =
      "Catalog\tDatabase\tTable\tTable_alias\tColumn\tColumn_alias\tType\tLength\tMax "
      "length\tIs_null\tFlags\tDecimals\tCharsetnr";
  // The maximum lengths stand above the rows they are computed from, so with metadata on all rows
  // must be read before the first line can be written.
  ResultFormat f = withDisplay([](Display& d) { d.metadata = true; });
  Rendered r = render("SELECT id AS x, name FROM rr_t AS a ORDER BY id", f);
  ASSERT_FALSE(r.error) << r.error->text();
  auto lines = tabFields(r.text);
  // One metadata heading, two columns, the result's heading and two rows.
  ASSERT_EQ(lines.size(), 6u) << r.text;
  EXPECT_EQ(r.text.substr(0, heading.size() + 1), heading + "\n");
  // id: LONG, NOT NULL, numeric; max length of "22".
  ASSERT_EQ(lines[1].size(), 13u);
  EXPECT_EQ(std::vector<std::string>(lines[1].begin(), lines[1].begin() + 10),
            (std::vector<std::string>{"def", "test", "rr_t", "a", "id", "x", "3", "11", "2", "N"}));
  EXPECT_TRUE(std::stoi(lines[1][10]) & 0x8000);
  // name: VARCHAR, nullable; NULL does not count towards the max length.
  ASSERT_EQ(lines[2].size(), 13u);
  EXPECT_EQ(lines[2][4], "name");
  EXPECT_EQ(lines[2][6], "253");
  // Two is the length of "ab"; counting the word NULL would give four.
  EXPECT_EQ(lines[2][8], "2");
  EXPECT_EQ(lines[2][9], "Y");
  EXPECT_FALSE(std::stoi(lines[2][10]) & 0x8000);
  EXPECT_EQ(r.text.substr(r.text.find("x\tname\n")), "x\tname\n1\tab\n22\tNULL\n");

  // MariaDB's extended type information follows the type number.
  r = render("SELECT POINT(1, 2) AS p, JSON_OBJECT('a', 1) AS j", f);
  ASSERT_FALSE(r.error) << r.error->text();
  lines = tabFields(r.text);
  ASSERT_GE(lines.size(), 3u) << r.text;
  EXPECT_EQ(lines[1][6], "255 (type=point)");
  // Compares the end only, so the type number in front of it is left open.
  EXPECT_TRUE(lines[2][6].ends_with(" (format=json)")) << lines[2][6];

  // Metadata lines go through the rewriting; the table follows them.
  f.display.version = 3;
  f.replacer = std::make_shared<TextReplacer>(std::vector<TextReplacer::Pair>{{"rr_w", "W"}});
  r = render("SELECT s, n FROM rr_w", f);
  ASSERT_FALSE(r.error) << r.error->text();
  lines = tabFields(r.text);
  ASSERT_GE(lines.size(), 4u) << r.text;
  EXPECT_EQ(lines[1][2], "W");
  // Lengths are in bytes: the emoji counts four here although it takes no cell in the table.
  EXPECT_EQ(lines[1][8], "4");  // the four-byte emoji and abcd
  EXPECT_EQ(lines[2][8], "5");  // -2.00 and 10.00
  EXPECT_EQ(lines[2][6], "246");
  // Index 3 follows the heading and the two column lines.
  EXPECT_EQ(lines[3][0], "+------+-------+");

  // Held: each result's metadata and heading, then all data lines.
  f.display.version = 0;
  f.replacer = nullptr;
  r = render("CALL rr_two()", f, {.hold = true});
  ASSERT_FALSE(r.error) << r.error->text();
  lines = tabFields(r.text);
  // Three lines for the first result (heading, column a, its heading), four for the second with
  // its two columns, and two data lines.
  ASSERT_EQ(lines.size(), 9u) << r.text;
  EXPECT_EQ(lines[0][0], "Catalog");
  EXPECT_EQ(lines[1][5], "a");
  EXPECT_EQ(lines[2][0], "a");
  EXPECT_EQ(lines[3][0], "Catalog");
  EXPECT_EQ(lines[4][5], "b");
  EXPECT_EQ(lines[5][5], "c");
  EXPECT_EQ(lines[6], (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(lines[7], (std::vector<std::string>{"1"}));
  EXPECT_EQ(lines[8], (std::vector<std::string>{"2", "x"}));
}

TEST_F(ResultRenderingTest, SessionTrackerFooters) {
  // The server's default session_track_system_variables include autocommit.
  ASSERT_TRUE(session_->conn->sessionTrack());
  ResultFormat f = withDisplay([](Display& d) { d.track = true; });
  // Switches autocommit off for the shared session; the second statement switches it on again. Its
  // footer shows only the new value, so the trackers of one statement do not pile up on those of
  // the one before.
  Rendered r = render("SET @@session.autocommit = 0", f);
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.text, "-- Tracker : SESSION_TRACK_SYSTEM_VARIABLES\n-- autocommit\n-- OFF\n\n");
  f.display.info = true;
  r = render("SET @@session.autocommit = 1", f);
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.text,
            "affected rows: 0\n-- Tracker : SESSION_TRACK_SYSTEM_VARIABLES\n-- autocommit\n"
            "-- ON\n\n");
}

TEST_F(ResultRenderingTest, RewritingPerLayout) {
  ResultFormat f;
  f.columns[1] = "col";
  f.digits = 0;
  f.replacer = std::make_shared<TextReplacer>(std::vector<TextReplacer::Pair>{{"v", "V"}});
  auto regex = parseRegexSubstitutions("/l/L/");
  ASSERT_TRUE(regex) << regex.error().text();
  f.regex = *regex;
  // In the plain layout 'v1.5l' becomes v1.5L by the regex, v2L by rounding to zero digits and V2L
  // by the replacer. The second cell is first replaced by "col" and then becomes "coL".
  const std::string sql = "SELECT 'v1.5l' AS v, 'x' AS l";

  // Plain: column replacement, then regex, rounding and replace_result; the
  // heading through the same rewriting.
  Rendered r = render(sql, f);
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.text, "V\tL\nV2L\tcoL\n");

  // Table: column replacement and regex only; headings as they are.
  f.display.version = 3;
  // The value keeps its 1.5 and its small v here, which shows that digits and replacer are not
  // applied to table cells.
  r = render(sql, f);
  ASSERT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.text,
            "+-------+---+\n| v     | l |\n+-------+---+\n| v1.5L | coL |\n+-------+---+\n");
}

TEST_F(ResultRenderingTest, ScoreColumnsRecordedAtTheirLineOffsets) {
  RecordingSink sink;
  OutputWriter out(&sink, 16);  // small buffer: offsets span flushed and buffered bytes
  ResultFormat f;
  // The same object receives the text and the notes, so an offset can be looked up directly in
  // sink.text.
  f.scores = &sink;
  ASSERT_TRUE(out.write("earlier output\n"));
  const std::string sql =
      "SELECT 1 AS id, 0.5 AS _score, 'p' AS _semantic_score UNION ALL "
      "SELECT 2, 0.25, CONCAT('a', CHAR(10), 'b') UNION ALL SELECT 3, 0.125, 'q'";
  ASSERT_TRUE(run(sql, f, {}, out));
  ASSERT_TRUE(out.flush());
  ASSERT_EQ(
      sink.text,
      "earlier output\nid\t_score\t_semantic_score\n1\t0.500\tp\n2\t0.250\ta\nb\n3\t0.125\tq\n");
  // The line with a line feed in a value has none.
  std::map<int64_t, ScoreColumns> want;
  // The first output has 15 bytes and the heading 26, so row 1 is noted at 41. Row 1 takes 10
  // bytes and row 2 takes 12, which puts row 3 at 63. Columns 1 and 2, counted from zero, are the
  // two score columns.
  want[int64_t(sink.text.find("1\t0.500"))] = {1, 2};
  want[int64_t(sink.text.find("3\t0.125"))] = {1, 2};
  EXPECT_EQ(sink.notes, want);

  // Held lines are recorded where they are finally printed; vertical and
  // table layouts record nothing.
  sink.notes.clear();
  const size_t before = sink.text.size();
  ASSERT_TRUE(run("SELECT 0.5 AS _score; SELECT 0.75 AS _score", f, {.hold = true}, out));
  ASSERT_TRUE(out.flush());
  EXPECT_EQ(sink.text.substr(before), "_score\n_score\n0.5\n0.75\n");
  want.clear();
  // Both headings come first, 7 bytes each, so the notes belong at before + 14 and before + 18.
  // Noting an offset when the row is read, not when it is printed, would give wrong values here.
  want[int64_t(sink.text.find("0.5\n", before))] = {0};
  want[int64_t(sink.text.find("0.75\n", before))] = {0};
  EXPECT_EQ(sink.notes, want);

  sink.notes.clear();
  for (auto set : std::vector<std::function<void(Display&)>>{[](Display& d) { d.vertical = true; },
                                                             [](Display& d) { d.version = 3; }}) {
    ResultFormat other = withDisplay(set);
    other.scores = &sink;
    ASSERT_TRUE(run("SELECT 0.5 AS _score", other, {}, out));
  }
  EXPECT_TRUE(sink.notes.empty());
}

TEST_F(ResultRenderingTest, CursorErrorDropsTheFailingSetButKeepsEarlierOutput) {
  // The subquery returns two rows for a = 2: the server sends the row for
  // a = 1 and then the error.
  const std::string failing =
      "SELECT a, (SELECT b FROM rr_s2 WHERE rr_s2.a = rr_s1.a) AS b FROM rr_s1";
  struct Case {
    std::string name;
    std::string sql;
    ResultFormat format;
    bool hold;
    std::string want;
  };
  ResultFormat sorted;
  sorted.sorted = true;
  // Even the plain layout prints nothing, not so much as the heading, although one row had
  // arrived. So a set is written only once its rows have been read to the end. In the held case
  // the first result was complete, and its heading and data line are both printed.
  const Case cases[] = {
      {"plain", failing, {}, false, ""},
      {"sorted", failing, sorted, false, ""},
      {"table", failing, withDisplay([](Display& d) { d.version = 3; }), false, ""},
      {"held: the earlier result stays", "SELECT 'first' AS x; " + failing, {}, true, "x\nfirst\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rendered r = render(c.sql, c.format, {.hold = c.hold});
    ASSERT_TRUE(r.error);
    const auto* server = mysql::asServerError(*r.error);
    ASSERT_NE(server, nullptr) << r.error->text();
    EXPECT_EQ(server->code, 1242);
    EXPECT_EQ(r.text, c.want);
  }
  // The connection is usable afterwards: the cursor was closed.
  Rendered r = render("SELECT 1 AS one");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.text, "one\n1\n");
}

TEST_F(ResultRenderingTest, KeptRowsStopAtTheMemoryBudgetWithoutDrainingTheReply) {
  // Twenty gigabytes of rows: rendering must stop at the budget, and the
  // rest of the reply must not be read either, or this test would not end.
  const std::string flood = "SELECT REPEAT('x', 1000) AS v FROM seq_1_to_20000000";
  struct Case {
    std::string name;
    std::function<void(ResultFormat&)> set;
    bool hold;
  };
  const Case cases[] = {
      {"plain", [](ResultFormat&) {}, false},
      {"sorted", [](ResultFormat& f) { f.sorted = true; }, false},
      {"table", [](ResultFormat& f) { f.display.version = 3; }, false},
      {"held", [](ResultFormat&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses a session of its own, because the connection is unusable afterwards and the shared one
    // must keep working for the other tests.
    auto opened = openSession(bg(), server_->tcpSettings());
    ASSERT_TRUE(opened) << opened.error().text();
    Session& s = **opened;
    // One MiB is reached after roughly a thousand rows of 1000 bytes, in every layout, since plain
    // rows are kept until their set is complete as well.
    MemoryBudget budget(size_t{1} << 20);
    ResultFormat format;
    format.budget = &budget;
    c.set(format);
    StringSink sink;
    OutputWriter out(&sink);
    auto rows = s.conn->query(bg(), flood);
    ASSERT_TRUE(rows) << rows.error().text();
    base::Status st = renderResult(bg(), **rows, {.hold = c.hold}, out, format, &s.trackers);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(),
              "the rows kept to lay out, sort or hold a result exceeds the case memory budget of "
              "1 MiB (memory-budget in vantrel.yaml)");
    // The error also carries a typed cause, so code can recognise it without comparing the
    // message.
    EXPECT_NE(st.error().find<OverBudget>(), nullptr);
    EXPECT_TRUE(out.flush());
    EXPECT_EQ(sink.text(), "");
    // The connection was given up rather than drained.
    EXPECT_FALSE(s.conn->usable());
    (void)s.conn->close();
  }
}

}  // namespace
}  // namespace vantrel::casescript
