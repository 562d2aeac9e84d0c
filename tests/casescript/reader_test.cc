/*
 * Runs scripts through the reader and compares the items it returns with expected ones. Tables of
 * cases share one parameterised test: each script is read by calling next() until the end or a
 * failure, and each item is flattened to a string, so a single list comparison checks line
 * numbers, kinds and texts together. The Reader carries position, line and trailing space from one
 * call to the next, so the order of reads matters, and several tests copy or hand over that state.
 * Further tests call the helpers for splitting, skipping and header matching directly, and two
 * seeded random tests compare header handling with a slow model and with the RE2 pattern.
 */
#include "casescript/script/reader.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace vantrel::casescript {
namespace {

// One item as "line:kind:text", kind S (delimited), L (line form) or V
// (verbatim), with "|body" appended for a write_file item.
std::string show(const ScriptItem& item) {
  // The verbatim flag wins over the line form, so an item with both set shows as V. An empty body
  // adds no "|", which makes a write_file item with an empty body look like one without a body.
  std::string kind = item.verbatim ? "V" : (item.lineForm ? "L" : "S");
  std::string s = std::to_string(item.line) + ":" + kind + ":" + item.text.str();
  if (!item.body.empty()) s += "|" + item.body.str();
  return s;
}

// The helpers below fill this by position, so the order of the fields matters. The delimiter is
// not stored in the reader but passed to next() on each call.
struct ReadOptions {
  int version = 2;
  bool noBackslashEscapes = false;
  std::string delimiter = ";";
};

// Reads the whole script; a failure ends the list with "error@<line>: <text>",
// where line is the reader's line after the failure.
std::vector<std::string> readAll(std::string_view script, const ReadOptions& opt = {}) {
  Reader r(script);
  std::vector<std::string> out;
  // The bound turns a reader that returns items without moving on into a test failure instead of
  // an endless loop.
  for (int guard = 0; guard < 1000; ++guard) {
    r.version = opt.version;
    r.noBackslashEscapes = opt.noBackslashEscapes;
    ReadResult got = next(r, opt.delimiter);
    if (!got) {
      EXPECT_TRUE(got.error().has(base::ErrorKind::kScript)) << got.error().text();
      out.push_back("error@" + std::to_string(r.line) + ": " + got.error().text());
      return out;
    }
    // An empty optional means the end of the script. An item with empty text is different: it
    // stands for a blank line and is shown as "2:V:".
    if (!got->has_value()) return out;
    out.push_back(show(**got));
  }
  ADD_FAILURE() << "reader did not reach the end";
  return out;
}

using Items = std::vector<std::string>;

struct ReadCase {
  const char* name;
  std::string script;
  ReadOptions opt;
  Items want;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name where it
// would otherwise dump the bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, Items) {
  const ReadCase& c = GetParam();
  EXPECT_EQ(readAll(c.script, c.opt), c.want) << c.name;
}

ReadOptions v(int version) { return ReadOptions{version, false, ";"}; }
ReadOptions noEscapes() { return ReadOptions{2, true, ";"}; }
ReadOptions delim(std::string d, int version = 2) { return ReadOptions{version, false, d}; }

const ReadCase kBlankLines[] = {
    {"empty line in format 2",
     "SELECT 1;\n\nSELECT 2;",
     v(2),
     {"1:S:SELECT 1", "2:V:", "3:S:SELECT 2"}},
    {"empty line in format 4",
     "SELECT 1;\n\nSELECT 2;",
     v(4),
     {"1:S:SELECT 1", "2:V:", "3:S:SELECT 2"}},
    {"no empty line in format 1", "SELECT 1;\n\nSELECT 2;", v(1), {"1:S:SELECT 1", "3:S:SELECT 2"}},
    {"no empty line in format 3", "SELECT 1;\n\nSELECT 2;", v(3), {"1:S:SELECT 1", "3:S:SELECT 2"}},
    {"command line takes its newline", "--echo a\n\n--echo b", v(2), {"1:L:echo a", "3:L:echo b"}},
    {"closing brace leaves its newline",
     "if (1) {\n}\n\nSELECT 1;",
     v(2),
     {"1:L:if (1) {", "2:L:}", "3:V:", "4:S:SELECT 1"}},
    {"header with brace leaves its newline",
     "if (1) {\n\nSELECT 1;\n}",
     v(2),
     {"1:L:if (1) {", "2:V:", "3:S:SELECT 1", "4:L:}"}},
    {"header without brace takes its newline",
     "if (1)\n\n{\n}",
     v(2),
     {"1:L:if (1)", "3:L:{", "4:L:}"}},
    {"lone opening brace leaves its newline",
     "if (1)\n{\n\n}",
     v(2),
     {"1:L:if (1)", "2:L:{", "3:V:", "4:L:}"}},
    {"CR LF blank line is not empty",
     "SELECT 1;\r\n\r\nSELECT 2;",
     v(2),
     {"1:S:SELECT 1", "3:S:SELECT 2"}},
    {"blank line with a space is not empty",
     "SELECT 1;\n \nSELECT 2;",
     v(2),
     {"1:S:SELECT 1", "3:S:SELECT 2"}},
    {"comment line resets the blank run",
     "SELECT 1;\n# c\n\nSELECT 2;",
     v(2),
     {"1:S:SELECT 1", "4:S:SELECT 2"}},
    {"each read starts a new blank run",
     "SELECT 1;\n\n\n\nSELECT 2;",
     v(2),
     {"1:S:SELECT 1", "2:V:", "4:V:", "5:S:SELECT 2"}},
    {"## lines are verbatim in format 2",
     "## note\r\n# other\n  ##indented\n##tail",
     v(2),
     {"1:V:## note", "3:V:##indented"}},
    {"## lines are plain comments in format 1", "## note\nSELECT 1;", v(1), {"2:S:SELECT 1"}},
};
// The first argument prefixes the test names, which keeps the tables apart although they all
// instantiate ReadTest.
INSTANTIATE_TEST_SUITE_P(BlankLines, ReadTest, testing::ValuesIn(kBlankLines));

const ReadCase kStatements[] = {
    {"delimiter in single quotes", "SELECT 'a;b';", v(2), {"1:S:SELECT 'a;b'"}},
    {"doubled quote", "SELECT 'it''s';", v(2), {"1:S:SELECT 'it''s'"}},
    {"double quotes", "SELECT \"x;\"\"y\";", v(2), {"1:S:SELECT \"x;\"\"y\""}},
    {"backslash escapes the quote", "SELECT 'a\\';b';", v(2), {"1:S:SELECT 'a\\';b'"}},
    {"backslash is plain without escapes",
     "SELECT 'a\\';b';",
     noEscapes(),
     {"1:S:SELECT 'a\\'", "error@1: unterminated statement (expected \";\")"}},
    {"backslash is plain in backquotes",
     "SELECT `a\\`;`x;`;",
     v(2),
     {"1:S:SELECT `a\\`", "1:S:`x;`"}},
    {"escaped backslash before quote", "SELECT 'a\\\\';", v(2), {"1:S:SELECT 'a\\\\'"}},
    {"rest of the line stays",
     "SELECT 1; SELECT 2;\nSELECT 3;",
     v(2),
     {"1:S:SELECT 1", "1:S:SELECT 2", "2:S:SELECT 3"}},
    {"multi-line statement in format 2",
     "SELECT a,\n    b\n  FROM t;",
     v(2),
     {"1:S:SELECT a,\n    b\n  FROM t"}},
    {"CR LF inside a statement", "SELECT 1,\r\n  2;", v(2), {"1:S:SELECT 1,\n  2"}},
    {"apostrophe in a block comment", "SELECT /* don't */ 1;", v(2), {"1:S:SELECT /* don't */ 1"}},
    {"delimiter in a block comment",
     "SELECT /* a; b */ 1;",
     v(2),
     {"1:S:SELECT /* a", "1:S:b */ 1"}},
    {"quotes count in executable comments",
     "SELECT /*! 'x;y' */ 1;",
     v(2),
     {"1:S:SELECT /*! 'x;y' */ 1"}},
    {"quotes count in hints", "SELECT /*+ 'x;y' */ 1;", v(2), {"1:S:SELECT /*+ 'x;y' */ 1"}},
    {"no comments for echo",
     "echo /* it's */;",
     v(2),
     {"error@1: unterminated statement (expected \";\")"}},
    {"no comments for let",
     "LET $a = /* it's */;",
     v(2),
     {"error@1: unterminated statement (expected \";\")"}},
    {"comments for other names", "echo/* it's */;", v(2), {"1:S:echo/* it's */"}},
    {"line comments are not recognised",
     "SELECT 1 -- it's\n;",
     v(2),
     {"error@1: unterminated statement (expected \";\")"}},
    {"unterminated statement reported where it began",
     "SELECT 1;\n\n  SELECT\n 2",
     v(1),
     {"1:S:SELECT 1", "error@3: unterminated statement (expected \";\")"}},
    {"leading vertical tab belongs to the statement", "\vSELECT 1;", v(2), {"1:S:\vSELECT 1"}},
};
INSTANTIATE_TEST_SUITE_P(Statements, ReadTest, testing::ValuesIn(kStatements));

// The line end, carriage return included, is never part of the text, but trailing spaces depend on
// the command: let and query_vertical keep them, sleep loses them. The delimiter has no meaning on
// such a line, and an open apostrophe does not reach into the next one.
const ReadCase kCommandLines[] = {
    {"let keeps trailing space", "--let $v = abc  \n", v(2), {"1:L:let $v = abc  "}},
    {"other commands are trimmed", "--sleep 1  \n", v(2), {"1:L:sleep 1"}},
    {"space after the dashes",
     "-- echo x\r\n--\tquery_vertical SELECT 1 \r\n",
     v(2),
     {"1:L:echo x", "2:L:query_vertical SELECT 1 "}},
    {"delimiter is part of the arguments",
     "--disable_query_log;\n",
     v(2),
     {"1:L:disable_query_log;"}},
    {"quotes do not matter", "--echo it's\nSELECT 1;", v(2), {"1:L:echo it's", "2:S:SELECT 1"}},
};
INSTANTIATE_TEST_SUITE_P(CommandLines, ReadTest, testing::ValuesIn(kCommandLines));

const std::string kLong = "abababababababababc";  // longer than the directly compared ones

// The overlapping case has "ab" twelve times before the "c" while the delimiter has it nine times,
// so the match must start at the fourth pair and leave "ababab". A search that skipped all it had
// compared after a mismatch would miss it. The missing case joins the delimiter without its first
// character to the delimiter without its last, which holds no full match. An empty delimiter needs
// a rule of its own, since an ordinary search finds an empty string at once.
const ReadCase kDelimiters[] = {
    {"two-character delimiter",
     "SELECT 1//\nSELECT ';//'//",
     delim("//"),
     {"1:S:SELECT 1", "2:S:SELECT ';//'"}},
    {"missing delimiter",
     "SELECT 1;\n",
     delim("//"),
     {"error@1: unterminated statement (expected \"//\")"}},
    {"delimiter inside a block comment ends it",
     "SELECT /* $$ */ 1$$",
     delim("$$"),
     {"1:S:SELECT /* ", "1:S:*/ 1"}},
    {"long overlapping delimiter",
     "x '" + kLong + "' ababababababababababababc",
     delim(kLong),
     {"1:S:x '" + kLong + "' ababab"}},
    {"long delimiter missing",
     "x " + kLong.substr(1) + kLong.substr(0, 18),
     delim(kLong),
     {"error@1: unterminated statement (expected \"" + kLong + "\")"}},
    {"empty delimiter never matches",
     "SELECT 1;",
     delim(""),
     {"error@1: unterminated statement (expected \"\")"}},
};
INSTANTIATE_TEST_SUITE_P(Delimiters, ReadTest, testing::ValuesIn(kDelimiters));

// A header runs on over lines until its parentheses close outside backquotes. "if (`SELECT f(x)"
// ends in a parenthesis but has one backquote, so the next line still belongs to it. If a block
// starts on the header's line, the header stops at "{" and the rest is read as separate items with
// the same line number. Other text after a closed condition is an error, except that "if\f(1) a;",
// with a form feed before the parenthesis, is read as a statement.
const ReadCase kBracesAndHeaders[] = {
    {"header then brace", "if ($a)\n{\n}", v(1), {"1:L:if ($a)", "2:L:{", "3:L:}"}},
    {"keyword in any case", "WHILE($i){\n}", v(1), {"1:L:WHILE($i){", "2:L:}"}},
    {"brace with a comment", "{ # open\n} # close\n", v(2), {"1:L:{", "2:L:}"}},
    {"brace then command", "} --echo x\n", v(2), {"1:L:}", "1:L:echo x"}},
    {"brace with other text is a statement", "{ SELECT 1;", v(2), {"1:S:{ SELECT 1"}},
    {"header with comment takes its newline",
     "while ($i) { # loop\n\n}",
     v(2),
     {"1:L:while ($i) { # loop", "3:L:}"}},
    {"header over two lines",
     "if (`SELECT COUNT(*)`\n   > 0) {\n}",
     v(2),
     {"1:L:if (`SELECT COUNT(*)`\n   > 0) {", "3:L:}"}},
    {"header waits for an even number of backquotes",
     "while (`SELECT a FROM t WHERE b IN (1,\n2)\n`)\n{\n}",
     v(2),
     {"1:L:while (`SELECT a FROM t WHERE b IN (1,\n2)\n`)", "4:L:{", "5:L:}"}},
    {"multi-line header keeps its layout in format 1",
     "if (1\r\n\r\n   )\r\n{",
     v(1),
     {"1:L:if (1\n\n   )", "4:L:{"}},
    {"block on the header's line",
     "if ($a) { echo x; }\nSELECT 1;",
     v(2),
     {"1:L:if ($a) {", "1:S:echo x", "1:L:}", "2:S:SELECT 1"}},
    {"block on the header's line takes in no later lines",
     "if (!$e)  {let $e=`SELECT 1`; let $f=2;}\n\n--disable_warnings\nDROP TABLE t1;\n",
     v(2),
     {"1:L:if (!$e)  {", "1:S:let $e=`SELECT 1`", "1:S:let $f=2", "1:L:}",
      "2:V:", "3:L:disable_warnings", "4:S:DROP TABLE t1"}},
    {"nested blocks on one line, closed together",
     "if ($a) { while ($b) {\n  SELECT 1;\n} }\nWHILE ($c) {}\nSELECT 2;",
     v(2),
     {"1:L:if ($a) {", "1:L:while ($b) {", "2:S:SELECT 1", "3:L:}", "3:L:}", "4:L:WHILE ($c) {",
      "4:L:}", "5:S:SELECT 2"}},
    {"empty block after a header without brace",
     "if ($a)\n{}",
     v(2),
     {"1:L:if ($a)", "2:L:{", "2:L:}"}},
    {"block after a condition over two lines",
     "if (`SELECT 1\n  FROM t`) { --echo y\n}\nSELECT 2;",
     v(2),
     {"1:L:if (`SELECT 1\n  FROM t`) {", "2:L:echo y", "3:L:}", "4:S:SELECT 2"}},
    {"backquoted query goes on after a line ending in a parenthesis",
     "if (`SELECT f(x)\n   IN ('a','b')`)\n{\n}",
     v(2),
     {"1:L:if (`SELECT f(x)\n   IN ('a','b')`)", "3:L:{", "4:L:}"}},
    {"text after a closed condition is refused",
     "SELECT 1;\nif ($a) echo x;\nSELECT (2)\n",
     v(2),
     {"1:S:SELECT 1", "error@2: unexpected text after if condition: \"echo x;\""}},
    {"comment after a condition without brace is refused",
     "while ($i) # loop\n{\n}\nSELECT f(1)\n",
     v(2),
     {"error@1: unexpected text after while condition: \"# loop\""}},
    {"unterminated header names the keyword",
     "SELECT 1;\nWHILE (`x`\n",
     v(2),
     {"1:S:SELECT 1", "error@2: unterminated while condition"}},
    {"if without parenthesis is a statement", "if $a;", v(2), {"1:S:if $a"}},
    {"form feed before the parenthesis",
     "if\f(1) a;if\f(2) b;\nif\f(3)\n",
     v(2),
     {"1:S:if\f(1) a", "1:S:if\f(2) b", "2:L:if\f(3)"}},
    {"multi-line header after a failed one on the same line",
     "if\f(1) a; if (2\n)\n{",
     v(2),
     {"1:S:if\f(1) a", "1:L:if (2\n)", "3:L:{"}},
};
INSTANTIATE_TEST_SUITE_P(BracesAndHeaders, ReadTest, testing::ValuesIn(kBracesAndHeaders));

// The terminator is EOF unless a second argument names one, and it is found anywhere in the text,
// not just at the start of a line: "xEND tail;" gives the body "x" and leaves "tail" as the next
// statement. Body lines count towards later line numbers and lose their carriage returns. A
// missing terminator is reported at the command's line, not at the end of the input.
const ReadCase kWriteFile[] = {
    {"default terminator",
     "--write_file f.txt\na\nb\nEOF\nSELECT 1;",
     v(2),
     {"1:L:write_file f.txt|a\nb\n", "5:S:SELECT 1"}},
    {"terminator in mid-line",
     "--write_file f.txt END\nxEND tail;\n",
     v(2),
     {"1:L:write_file f.txt END|x", "2:S:tail"}},
    {"delimited form",
     "WRITE_FILE f.txt;  \r\nbody\r\nEOF\nSELECT 1;",
     v(2),
     {"1:S:WRITE_FILE f.txt|body\n", "4:S:SELECT 1"}},
    {"no arguments", "write_file;", v(2), {"error@1: invalid write_file arguments \"\""}},
    {"three arguments",
     "--write_file a b c\nEOF",
     v(2),
     {"error@1: invalid write_file arguments \"a b c\""}},
    {"text after the delimiter",
     "write_file f; x\nEOF",
     v(2),
     {"error@1: unexpected text after write_file"}},
    {"missing terminator reported at the command",
     "SELECT 1;\n--write_file f END\nabc\n",
     v(2),
     {"1:S:SELECT 1", "error@2: missing write_file delimiter \"END\""}},
    {"body is not parsed",
     "--write_file f\n}\n'\nif (\nEOF\n}",
     v(2),
     {"1:L:write_file f|}\n'\nif (\n", "6:L:}"}},
};
INSTANTIATE_TEST_SUITE_P(WriteFile, ReadTest, testing::ValuesIn(kWriteFile));

// Versions 0 and 1 drop the white space that follows a newline outside quotes, further newlines
// included, so blank lines inside a statement vanish. This touches delimited statements only, not
// command lines.
const ReadCase kFormatV1[] = {
    {"continuation lines lose indentation",
     "SELECT a,\n    b\n  FROM t;",
     v(1),
     {"1:S:SELECT a,\nb\nFROM t"}},
    {"version 0 re-lays out too", "SELECT a,\n\n \t\n  b;", v(0), {"1:S:SELECT a,\nb"}},
    {"closing quote keeps the next indentation",
     "SELECT 'x'\n    FROM t;",
     v(1),
     {"1:S:SELECT 'x'\n    FROM t"}},
    {"command lines are not re-laid out",
     "--echo   a\nSELECT\n  1;",
     v(1),
     {"1:L:echo   a", "2:S:SELECT\n1"}},
};
INSTANTIATE_TEST_SUITE_P(FormatV1, ReadTest, testing::ValuesIn(kFormatV1));

// A newline straight after a closing quote is copied without dropping what follows, but a second
// newline does start the dropping: "`\n\n  y" becomes "`\n\ny", while "'\n  FROM" keeps its two
// spaces. An unclosed quote protects everything to the end.
TEST(FormatV1, Layout) {
  struct {
    std::string in, want;
  } cases[] = {
      {"SELECT 1", "SELECT 1"},
      {"SELECT 'a\n   b'\n  FROM t", "SELECT 'a\n   b'\n  FROM t"},
      {"SELECT \"a\n  b\" x\n  y", "SELECT \"a\n  b\" x\ny"},
      {"SELECT `a\n  b`\n\n  y", "SELECT `a\n  b`\n\ny"},
      {"SELECT 'open\n   rest", "SELECT 'open\n   rest"},
      {"a\r\n  b", "a\r\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatV1(c.in), c.want) << c.in;
}

// The name is lower-cased and ends at white space or at "(", which stays with the arguments.
// Leading space before the arguments goes in any case; trailing space stays for echo, let,
// query_vertical and send_eval. For let even "\r\n" stays, so cutting off the line end is left to
// the reader.
TEST(SplitCommand, NameAndArguments) {
  struct {
    std::string text, name, args;
  } cases[] = {
      {"connect(con1)", "connect", "(con1)"},
      {"ECHO  hi  ", "echo", "hi  "},
      {"Sleep 1  ", "sleep", "1"},
      {"let\t$a = 1 \r\n", "let", "$a = 1 \r\n"},
      {"query_vertical SELECT 1 ", "query_vertical", "SELECT 1 "},
      {"disable_query_log", "disable_query_log", ""},
      {"send_eval\n SELECT 1 ", "send_eval", "SELECT 1 "},
      {"SELECT\n1\n", "select", "1"},
  };
  for (const auto& c : cases) {
    CommandParts p = splitCommand(c.text);
    EXPECT_EQ(p.name, c.name) << c.text;
    EXPECT_EQ(p.arguments, c.args) << c.text;
  }
}

// Quotes of three kinds may enclose a name with spaces. An unquoted name ends at a space but not
// at a tab, so "a.inc\tb" is one name. After the name only a "#" comment may follow.
TEST(SourceFilename, Parses) {
  struct {
    std::string args, want;  // want: the file name, or "error: <text>"
  } cases[] = {
      {"'my file.inc' # comment", "my file.inc"},
      {"  a.inc  ", "a.inc"},
      {"`x y`#c", "x y"},
      {"\"q.inc\"", "q.inc"},
      {"a.inc #c", "a.inc"},
      {"a.inc\tb", "a.inc\tb"},
      {"a.inc b", "error: unexpected argument after source filename: \"b\""},
      {"'a' b c ", "error: unexpected argument after source filename: \"b c\""},
      {"  ", "error: source requires a filename"},
      {"\"x", "error: unterminated quoted source filename"},
  };
  for (const auto& c : cases) {
    auto got = sourceFilename(c.args);
    // Folding success and failure into one string lets a single column of the table hold either
    // outcome.
    std::string shown = got ? std::string(*got) : "error: " + got.error().text();
    EXPECT_EQ(shown, c.want) << c.args;
    if (!got) {
      EXPECT_TRUE(got.error().has(base::ErrorKind::kScript));
    }
  }
}

TEST(SkipUnparsed, SkipsThroughEnableParsing) {
  Reader r(
      "SELECT 1;\n--disable_parsing\n{\n'\n--write_file x\n-- enable_parsing\n"
      "--enable_parsing;\n  --ENABLE_PARSING  \r\nSELECT 2;");
  // The first star unwraps the result and the second the optional item, so this form fits only
  // reads that must neither fail nor reach the end.
  ASSERT_EQ(show(**next(r, ";")), "1:S:SELECT 1");
  ASSERT_EQ(show(**next(r, ";")), "2:L:disable_parsing");
  ASSERT_TRUE(skipUnparsed(r));
  EXPECT_EQ(show(**next(r, ";")), "9:S:SELECT 2");
}

// Both near misses from the test above are the only candidates here, so the skip has to run to the
// end of the input and fail.
TEST(SkipUnparsed, MissingEnd) {
  Reader r("x\n-- enable_parsing\n--enable_parsing;");
  base::Status st = skipUnparsed(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "missing --enable_parsing");
  EXPECT_TRUE(st.error().has(base::ErrorKind::kScript));
}

TEST(Reader, SavedCopyRereadsTheSameItems) {
  const std::string script = "while ($i)\n{\n  SELECT 'a;b';\n\n  --echo x\n}\nSELECT 2;";
  Reader r(script);
  r.version = 2;
  ASSERT_EQ(show(**next(r, ";")), "1:L:while ($i)");
  ASSERT_EQ(show(**next(r, ";")), "2:L:{");
  const Reader saved = r;
  std::vector<std::string> first, second;
  for (int pass = 0; pass < 2; ++pass) {
    r = saved;
    auto& out = pass == 0 ? first : second;
    for (;;) {
      auto got = next(r, ";");
      ASSERT_TRUE(got);
      ASSERT_TRUE(got->has_value());
      out.push_back(show(**got));
      if ((*got)->text == "}") break;
    }
  }
  EXPECT_EQ(first, (Items{"3:S:SELECT 'a;b'", "4:V:", "5:L:echo x", "6:L:}"}));
  EXPECT_EQ(second, first);
  // The last pass stopped just after the closing brace, so reading goes on behind the loop as if
  // it had been read once.
  EXPECT_EQ(show(**next(r, ";")), "7:S:SELECT 2");
}

// A blank line can be split between two files: its first newline ends the included file, its
// second starts the rest of the parent.
TEST(Reader, TrailingSpaceCarriesBlankLineAcrossFiles) {
  Reader included("SELECT 1;\n");
  included.version = 2;
  ASSERT_TRUE(next(included, ";")->has_value());
  ASSERT_FALSE(next(included, ";")->has_value());
  EXPECT_EQ(included.trailingSpace, '\n');

  Reader parent("\nSELECT 2;");
  parent.version = 2;
  // The parent's input begins with a single newline, which alone makes no blank-line item. With
  // the carried newline before it, it is the second in a row and gives "1:V:".
  parent.trailingSpace = included.trailingSpace;
  EXPECT_EQ(show(**next(parent, ";")), "1:V:");
  EXPECT_EQ(show(**next(parent, ";")), "2:S:SELECT 2");

  // A comment before the end clears it; a read that does not reach the end clears it too.
  Reader commented("SELECT 1;\n# c\n");
  ASSERT_TRUE(next(commented, ";")->has_value());
  ASSERT_FALSE(next(commented, ";")->has_value());
  EXPECT_EQ(commented.trailingSpace, 0);
  Reader cleared("SELECT 1;");
  // The value set here would only matter if a newline came first; the read returns a statement
  // instead, and the value must not linger for the next read.
  cleared.trailingSpace = '\n';
  ASSERT_TRUE(next(cleared, ";")->has_value());
  EXPECT_EQ(cleared.trailingSpace, 0);
}

TEST(Reader, ItemsViewTheScriptUnlessRewritten) {
  const std::string script = "SELECT 1;\nSELECT\r\n2;";
  Reader r(script);
  r.version = 2;
  auto a = **next(r, ";");
  EXPECT_FALSE(a.text.owned());
  // Equal pointers prove that the item refers to the script's own bytes, so the script must
  // outlive such items. The second statement has a carriage return to remove and therefore needs
  // storage of its own.
  EXPECT_EQ(a.text.view().data(), script.data());
  auto b = **next(r, ";");
  EXPECT_TRUE(b.text.owned());
  ScriptItem copy = b;
  // Resetting the original shows that a copied item keeps its rewritten text by itself.
  b = ScriptItem{};
  EXPECT_EQ(copy.text, "SELECT\n2");
}

TEST(Reader, ConsumeCountsLines) {
  Reader r("a\nb\n\nc");
  // Five bytes hold three newlines, which takes the line from 1 to 4. Asking for more than is left
  // returns the rest.
  EXPECT_EQ(consume(r, 5), "a\nb\n\n");
  EXPECT_EQ(r.line, 4);
  EXPECT_EQ(consume(r, 10), "c");
  EXPECT_EQ(r.input, "");
  // The result counts the newline itself, so "ab\ncd" gives 3; without a newline it is the length
  // of the text, also 3 for "abc".
  EXPECT_EQ(lineEnd("ab\ncd"), 3u);
  EXPECT_EQ(lineEnd("abc"), 3u);
}

// The condition reaches to its matching outer parenthesis, so "f(x)" keeps its own pair, and the
// keyword keeps its case. A comment is accepted after a brace but not straight after the
// condition.
TEST(MatchHeader, Groups) {
  auto h = matchHeader("WHILE (f(x)) { # loop");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->keyword, "WHILE");
  EXPECT_EQ(h->condition, "f(x)");
  EXPECT_TRUE(h->brace);
  h = matchHeader("if ($a)");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->condition, "$a");
  EXPECT_FALSE(h->brace);
  EXPECT_FALSE(matchHeader("if ($a) { echo x; }"));
  EXPECT_FALSE(matchHeader("if ($a) # c"));
}

// The header collection done literally, line by line: where the condition's
// parentheses close (outside backquotes) and "{" and more text follow on that
// line, the header ends at the brace; else the trimmed text must match the
// pattern with an even number of backquotes in the condition; else a closed
// condition is refused. The outcome is the header and the bytes consumed, or
// the error's text.
struct Collected {
  std::string header;
  std::size_t consumed = 0;
  std::string error;
  // The defaulted comparison covers header, consumed bytes and error at once, so a right header
  // with a wrong position still fails.
  bool operator==(const Collected&) const = default;
};

void PrintTo(const Collected& c, std::ostream* os) {
  *os << testing::PrintToString(c.header) << " consumed " << c.consumed << " error "
      << testing::PrintToString(c.error);
}

// Expects input that starts with "if (", and names "if" in its errors for that reason. It favours
// plainness over speed: each added line is scanned again from the opening parenthesis.
Collected referenceHeader(std::string_view in) {
  auto space = [](char c) { return isspace(static_cast<unsigned char>(c)) != 0; };
  const std::size_t open = in.find('(');
  std::size_t end = 0;
  while (end < in.size()) {
    end += lineEnd(in.substr(end));
    std::size_t close = std::string_view::npos;
    int depth = 0;
    bool quoted = false;
    // The scan starts on the opening parenthesis, so depth is 1 after the first step and returns
    // to 0 only at the matching one. In "if (`)`)" the parenthesis at 5 is quoted and skipped, and
    // close becomes 7.
    for (std::size_t i = open; i < end && close == std::string_view::npos; ++i) {
      if (in[i] == '`') quoted = !quoted;
      if (!quoted && (in[i] == '(' || in[i] == ')')) depth += in[i] == '(' ? 1 : -1;
      if (depth == 0) close = i;
    }
    std::string_view rest;
    if (close != std::string_view::npos) {
      rest = in.substr(close + 1, end - close - 1);
      std::size_t b = rest.find_first_not_of(" \t");
      if (b != std::string_view::npos && rest[b] == '{') {
        std::size_t body = rest.find_first_not_of(" \t", b + 1);
        // Only real text after the brace makes a block on the header's line. A brace followed by
        // nothing or by a comment is left to the pattern below. In "if (x) {x" close is 5 and b is
        // 1, so the header takes 5 + 2 + 1 = 8 bytes, up to and including the brace.
        if (body != std::string_view::npos && rest[body] != '\n' && rest[body] != '#')
          return {std::string(in.substr(0, close + 2 + b)), close + 2 + b, ""};
      }
    }
    std::string_view t = in.substr(0, end);
    while (!t.empty() && space(t.back())) t.remove_suffix(1);
    re2::StringPiece g[3];
    // An odd number of backquotes means that the query is still open and the parenthesis at the
    // line's end belongs to it, so another line is added.
    if (headerPattern().Match(t, 0, t.size(), re2::RE2::UNANCHORED, g, 3) &&
        std::count(g[2].begin(), g[2].end(), '`') % 2 == 0) {
      // A header on one line that opens its block leaves its newline.
      bool keep = t.find('\n') == std::string_view::npos && t.back() == '{' && in[end - 1] == '\n';
      // For "if (x) {\n" this gives 8 consumed bytes, not 9. The newline left behind is the first
      // of the two that a following blank line needs to become an item.
      return {std::string(t), keep ? end - 1 : end, ""};
    }
    // Once the parentheses have closed, more lines cannot help, so the header is refused here
    // instead of swallowing the rest of the script.
    if (close != std::string_view::npos)
      return {"", 0, "unexpected text after if condition: " + base::quote(base::trimSpace(rest))};
  }
  return {"", 0, "unterminated if condition"};
}

TEST(MultilineControl, AgreesWithLiteralCollection) {
  const char alphabet[] = {'(', ')', '`', '{', '#', ' ', '\n', 'x', '\t'};
  // The fixed seed repeats the same strings on each run. The alphabet is almost all structure, so
  // even short strings reach the rules for nesting, quoting, braces and comments.
  std::mt19937 rng(12345);
  int headers = 0, blocks = 0, refused = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string s = "if (";
    int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) s.push_back(alphabet[rng() % sizeof(alphabet)]);
    Reader r(s);
    ReadResult got = multilineControl(r, "if");
    Collected seen;
    if (got) {
      seen.header = (*got)->text.str();
      // The reader only shortens its input from the front, so the difference in length is the
      // number of bytes consumed.
      seen.consumed = s.size() - r.input.size();
    } else {
      seen.error = got.error().text();
      EXPECT_EQ(r.input, s);  // nothing consumed
    }
    const Collected want = referenceHeader(s);
    ASSERT_EQ(seen, want) << testing::PrintToString(s);
    if (!want.error.empty()) {
      refused += want.error.starts_with("unexpected");
    } else if (want.header.back() == '{' && want.consumed == want.header.size() &&
               want.consumed < s.size() && s[want.consumed] != '\n') {
      // The header ends exactly at its brace and something other than a newline comes next, which
      // is the mark of a block on the header's line.
      ++blocks;
    } else {
      ++headers;
    }
  }
  // The generator produces every outcome.
  EXPECT_GT(headers, 500);
  // Without these minimums a change to the generator could leave one outcome untested while the
  // comparison still passed.
  EXPECT_GT(blocks, 100);
  EXPECT_GT(refused, 500);
}

TEST(MatchHeader, AgreesWithThePattern) {
  // Decided without RE2, the match must be the pattern's, UTF-8 rules
  // included: RE2 takes no invalid UTF-8 in the condition or the comment.
  // Inputs are built around the header's shape so that most nearly match.
  const std::string spaces[] = {"", " ", "\n", "\f", "\v", "\t"};
  // The list mixes a valid two-byte UTF-8 character with \xff, which never occurs in valid UTF-8,
  // so both sides of that rule are drawn.
  const std::string text[] = {"(", ")", "{", "#", "`", "x", "\xc3\xa9", "\xff", " ", "\n"};
  std::mt19937 rng(777);
  auto pick = [&](const auto& list) { return list[rng() % std::size(list)]; };
  // Gives from none to most - 1 pieces, so some(6) adds at most five.
  auto some = [&](int most) {
    std::string s;
    for (int i = static_cast<int>(rng() % most); i > 0; --i) s += pick(text);
    return s;
  };
  int matched = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string s = n % 2 == 0 ? "If" : "while";
    // One string in eight lacks the opening parenthesis; the following lines likewise leave out or
    // add one part at a time, so that failures lie close to the pattern.
    s += pick(spaces) + (rng() % 8 == 0 ? "" : "(") + some(6);
    if (rng() % 4 != 0) s += ")" + pick(spaces);
    if (rng() % 2 == 0) s += "{" + pick(spaces);
    if (rng() % 3 == 0) s += "#" + some(4);
    if (rng() % 4 == 0) s += some(3);
    re2::StringPiece g[4];
    const bool want = headerPattern().Match(s, 0, s.size(), re2::RE2::UNANCHORED, g, 4);
    std::optional<ControlHeader> h = matchHeader(s);
    // Acceptance is compared first, for matches and mismatches alike; the groups have a meaning
    // only where the pattern matched.
    ASSERT_EQ(h.has_value(), want) << testing::PrintToString(s);
    if (!want) continue;
    ++matched;
    EXPECT_EQ(h->keyword, std::string_view(g[1]));
    EXPECT_EQ(h->condition, std::string_view(g[2]));
    // RE2 gives an optional group that took no part in the match a null data pointer, which tells
    // a missing brace from an empty group.
    EXPECT_EQ(h->brace, g[3].data() != nullptr);
  }
  // The two bounds together also guarantee more than 5000 rejected strings out of 20000, so
  // neither answer is tested by a handful of inputs.
  EXPECT_GT(matched, 5000);
  EXPECT_LT(matched, 15000);
}

}  // namespace
}  // namespace vantrel::casescript
