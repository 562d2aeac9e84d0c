// File paths inside SQL: the tokeniser, the literal decoder and the rewriting
// of the four file positions to the case's sandbox.
#include "casescript/files/server_query.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/temp_dirs.h"

namespace vantrel::casescript {
namespace {

TEST(SqlTokenEnd, Tokens) {
  struct Case {
    std::string sql;
    size_t pos;
    bool noBackslashEscapes;
    std::string token;
  };
  const std::vector<Case> cases = {
      {"'a''b' x", 0, false, "'a''b'"},
      {"'a\\'b' x", 0, false, "'a\\'b'"},
      {"'a\\'b' x", 0, true, "'a\\'"},
      {"\"q\\\"\" x", 0, false, "\"q\\\"\""},
      {"`a\\`x", 0, false, "`a\\`"},
      {"`a``b` x", 0, false, "`a``b`"},
      {"'open", 0, false, "'open"},
      {"'open\\", 0, false, "'open\\"},
      {"/* c */x", 0, false, "/* c */"},
      {"/*/ x", 0, false, "/*/ x"},
      {"# c\nx", 0, false, "# c\n"},
      {"-- c\nx", 0, false, "-- c\n"},
      {"--\tc", 0, false, "--\tc"},
      {"--", 0, false, "--"},
      {"--c", 0, false, "-"},
      {"LOAD_FILE(", 0, false, "LOAD_FILE"},
      {"$v1_\xc3\xa9.x", 0, false, "$v1_\xc3\xa9"},
      {"a;b", 1, false, ";"},
      {"  x", 0, false, " "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    size_t end = sqlTokenEnd(k.sql, k.pos, k.noBackslashEscapes);
    EXPECT_EQ(k.sql.substr(k.pos, end - k.pos), k.token);
  }
}

TEST(SqlStringValue, Decoding) {
  struct Case {
    std::string token;
    bool noBackslashEscapes;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"'plain'", false, "plain"},
      {"'it''s'", false, "it's"},
      {"\"say \"\"hi\"\"\"", false, "say \"hi\""},
      {"'\\0\\Z\\b\\n\\r\\t'", false, std::string("\0\x1a\b\n\r\t", 6)},
      {"'\\%\\_\\x\\\\\\''", false, "\\%\\_x\\'"},
      {"'a\\'", false, "a\\"},
      {"'a\\nb'", true, "a\\nb"},
      {"'a\\'", true, "a\\"},
      {"''", false, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.token);
    EXPECT_EQ(sqlStringValue(k.token, k.noBackslashEscapes), k.value);
  }
}

CaseSandbox mappedSandbox() {
  CaseSandbox s;
  s.root = "/r";
  s.dir = "/c";
  s.paths["/r/data.txt"] = "/c/0-data.txt";
  s.paths["/r/odd.txt"] = "/c/1-o\\d'd\".txt";
  s.dirs["/r/fx"] = CaseDir{"/fix/data", false};
  s.dirs["/r/tmp"] = CaseDir{"/c/dirs/tmp", true};
  return s;
}

TEST(ServerQuery, RewritesTheFourPositionsOnly) {
  struct Case {
    std::string sql;
    bool noBackslashEscapes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"LOAD DATA INFILE 'data.txt' INTO TABLE t", false,
       "LOAD DATA INFILE '/c/0-data.txt' INTO TABLE t"},
      {"load xml local infile \"data.txt\" into table t", false,
       "load xml local infile \"/c/0-data.txt\" into table t"},
      {"LOAD DATA /* x */ INFILE\n'fx/in.csv' INTO TABLE t", false,
       "LOAD DATA /* x */ INFILE\n'/fix/data/in.csv' INTO TABLE t"},
      {"LOAD DATA INFILE 'other.txt' INTO TABLE t", false,
       "LOAD DATA INFILE 'other.txt' INTO TABLE t"},
      {"SELECT LOAD_FILE('fx/a.bin')", false, "SELECT LOAD_FILE('/fix/data/a.bin')"},
      {"SELECT load_file ( -- c\n'fx/a.bin')", false,
       "SELECT load_file ( -- c\n'/fix/data/a.bin')"},
      {"SELECT 1 INTO OUTFILE 'tmp/o.txt'", false, "SELECT 1 INTO OUTFILE '/c/dirs/tmp/o.txt'"},
      {"SELECT 1 INTO DUMPFILE \"data.txt\"", false, "SELECT 1 INTO DUMPFILE \"/c/0-data.txt\""},
      {"SELECT 1 INTO OUTFILE 'elsewhere.txt'", false, "SELECT 1 INTO OUTFILE 'elsewhere.txt'"},
      {"SELECT 1 INTO OUTFILE '/r/tmp/../data.txt'", false,
       "SELECT 1 INTO OUTFILE '/c/0-data.txt'"},
      {"PREPARE s FROM 'SELECT LOAD_FILE(''fx/a'')'", false,
       "PREPARE s FROM 'SELECT LOAD_FILE(''/fix/data/a'')'"},
      {"PREPARE s FROM \"SELECT 'fx/a'\"", false, "PREPARE s FROM \"SELECT 'fx/a'\""},
      // Everything else stays: other literals, names, comments.
      {"SELECT 'data.txt', \"fx/a\", `data.txt` FROM t", false,
       "SELECT 'data.txt', \"fx/a\", `data.txt` FROM t"},
      {"SELECT /* LOAD_FILE('fx/a') */ 1 # LOAD_FILE('fx/a')\n", false,
       "SELECT /* LOAD_FILE('fx/a') */ 1 # LOAD_FILE('fx/a')\n"},
      {"SELECT LOAD_FILE(`fx/a`), LOAD_FILE(CONCAT('fx/a'))", false,
       "SELECT LOAD_FILE(`fx/a`), LOAD_FILE(CONCAT('fx/a'))"},
      {"SELECT 'x' INFILE 'data.txt'", false, "SELECT 'x' INFILE 'data.txt'"},
      // ";" ends the statement and the LOAD DATA it saw.
      {"LOAD DATA LOCAL; SELECT 1 INFILE 'data.txt'", false,
       "LOAD DATA LOCAL; SELECT 1 INFILE 'data.txt'"},
      {"SELECT 1; PREPARE s FROM 'SELECT LOAD_FILE(\"data.txt\")'", false,
       "SELECT 1; PREPARE s FROM 'SELECT LOAD_FILE(\"/c/0-data.txt\")'"},
      // Quoting of the new value: backslashes doubled unless the server
      // reads them literally, the literal's own quote always doubled.
      {"SELECT LOAD_FILE('odd.txt')", false, "SELECT LOAD_FILE('/c/1-o\\\\d''d\".txt')"},
      {"SELECT LOAD_FILE(\"odd.txt\")", true, "SELECT LOAD_FILE(\"/c/1-o\\d'd\"\".txt\")"},
      // The literal as written follows the same mode.
      {"SELECT LOAD_FILE('fx/a\\'b')", false, "SELECT LOAD_FILE('/fix/data/a''b')"},
      {"SELECT LOAD_FILE('fx/a\\'b')", true, "SELECT LOAD_FILE('/fix/data/a\\'b')"},
      {"SELECT LOAD_FILE('fx\\/a')", false, "SELECT LOAD_FILE('/fix/data/a')"},
  };
  CaseSandbox s = mappedSandbox();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    auto got = serverQuery(s, k.sql, k.noBackslashEscapes);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, k.want);
  }
}

TEST(ServerQuery, RefusesWritesIntoFixtures) {
  CaseSandbox s = mappedSandbox();
  struct Case {
    std::string sql, want;
  };
  const std::vector<Case> cases = {
      {"SELECT 1 INTO OUTFILE 'fx/o.txt'", "cannot write to fixture \"fx/o.txt\""},
      {"select 1 into dumpfile '/r/fx'", "cannot write to fixture \"/r/fx\""},
      {"PREPARE s FROM 'SELECT 1 INTO OUTFILE ''fx/o'''", "cannot write to fixture \"fx/o\""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sql);
    auto got = serverQuery(s, k.sql, false);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().has(base::ErrorKind::kScript));
    EXPECT_EQ(got.error().text(), k.want);
  }
}

TEST(ServerQuery, UnmappedSandboxLeavesStatementsAlone) {
  CaseSandbox s;
  s.root = "/r";
  const std::string sql = "SELECT 1 INTO OUTFILE 'fx/o.txt'; LOAD DATA INFILE 'x' INTO TABLE t";
  auto got = serverQuery(s, sql, false);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, sql);
}

// The client opens a LOCAL file itself, so even an unmapped name is resolved
// against the test root rather than the runner's working directory.
TEST(ServerQuery, LocalInfileNamesAreResolvedAgainstTheTestRoot) {
  CaseSandbox s;
  s.root = "/r";
  auto got = serverQuery(s, "LOAD DATA local INFILE 'd/x.txt' INTO TABLE t", false);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "LOAD DATA local INFILE '/r/d/x.txt' INTO TABLE t");
  // Without LOCAL the server resolves the name itself.
  got = serverQuery(s, "LOAD DATA INFILE 'd/x.txt' INTO TABLE t", false);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "LOAD DATA INFILE 'd/x.txt' INTO TABLE t");
}

TEST(ServerQuery, NestedPrepareLevels) {
  CaseSandbox s = mappedSandbox();
  // Every level doubles the quotes of the one inside it.
  std::string sql = "SELECT LOAD_FILE('fx/a')";
  for (int level = 0; level < 4; ++level) {
    std::string quoted;
    for (char c : sql) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    sql = "PREPARE s FROM '" + quoted + "'";
  }
  auto got = serverQuery(s, sql, false);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->find("fx/a"), std::string::npos);
  EXPECT_NE(got->find("/fix/data/a"), std::string::npos);
}

// A sandbox inside the server's file area /w (the case directory /w/c, the
// data directory /w/mysqld.1/data).
CaseSandbox areaSandbox() {
  CaseSandbox s;
  s.root = "/r";
  s.dir = "/w/c";
  s.area.root = "/w";
  s.area.dataDir = "/w/mysqld.1/data";
  s.area.openDirs = {"/w/mysqld.1/data", "/w/tmp", "/w/std_data"};
  return s;
}

// Within a server file area, a write that no mapping catches reaches the
// server as written, however the statement hides it, so that the server's
// own refusal (1290) stands for paths outside the area; a name the script
// wrote with write_file still goes to its copy.
TEST(ServerQuery, WritesGoAsWrittenWithinAnArea) {
  const std::vector<std::string> unchanged = {
      "SELECT 1 INTO OUTFILE '/tmp/x.txt'",
      "select 1 into dumpfile \"/r/cases/x.txt\"",
      "SELECT 1 INTO /* between */ OUTFILE '/tmp/x.txt'",
      "SELECT 1 INTO OUTFILE '../../../x.txt'",
      "SELECT 1 INTO OUTFILE '~/x.txt'",
      "SELECT 1 /*!INTO OUTFILE '/tmp/x.txt'*/",
      "PREPARE s FROM 'SELECT 1 INTO OUTFILE ''/tmp/x.txt'''",
      "SELECT 1 INTO OUTFILE 'x.txt'",
      "SELECT 1 INTO OUTFILE '/w/tmp/x.txt'",
      // Reads outside the area are the server's to refuse; relative reads
      // are resolved by the server below its data directory.
      "LOAD DATA INFILE '/etc/passwd' INTO TABLE t",
      "LOAD DATA INFILE '../../std_data/x' INTO TABLE t",
  };
  for (const std::string& sql : unchanged) {
    SCOPED_TRACE(sql);
    CaseSandbox s = areaSandbox();
    auto got = serverQuery(s, sql, false);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, sql);
  }
  CaseSandbox s = areaSandbox();
  ASSERT_TRUE(s.writable("/tmp/x.txt"));
  auto got = serverQuery(s, "SELECT 1 INTO OUTFILE '/tmp/x.txt'", false);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "SELECT 1 INTO OUTFILE '/w/c/0-x.txt'");
}

// Fixtures below the test root reach the server through a copy inside the
// case directory: the server may read only its own area.
TEST(ServerQuery, FixturesAreStagedIntoTheCaseDirectory) {
  namespace fs = std::filesystem;
  auto made = base::makeTempDir(fs::temp_directory_path().string(), "stage-");
  ASSERT_TRUE(made) << made.error().text();
  const std::string top = *made;
  fs::create_directories(top + "/root/fix");
  fs::create_directories(top + "/area/c");
  std::ofstream(top + "/root/fix/rows.txt") << "1\n2\n";
  CaseSandbox s;
  s.root = top + "/root";
  s.dir = top + "/area/c";
  s.area.root = top + "/area";
  s.area.dataDir = top + "/area/mysqld.1/data";
  s.dirs[top + "/root/fx"] = CaseDir{top + "/root/fix", false};

  auto got = serverQuery(s, "LOAD DATA INFILE 'fx/rows.txt' INTO TABLE t", false);
  ASSERT_TRUE(got) << got.error().text();
  const std::string copy = top + "/area/c/staged-0-rows.txt";
  EXPECT_EQ(*got, "LOAD DATA INFILE '" + copy + "' INTO TABLE t");
  std::ifstream in(copy);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1\n2\n");
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // LOAD_FILE needs it world-readable
  // The absolute name of the same fixture uses the same copy; a missing one
  // goes to the server as written.
  got = serverQuery(s, "SELECT LOAD_FILE('" + top + "/root/fix/rows.txt')", false);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "SELECT LOAD_FILE('" + copy + "')");
  got = serverQuery(s, "SELECT LOAD_FILE('fx/none.txt')", false);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "SELECT LOAD_FILE('" + top + "/root/fix/none.txt')");
  EXPECT_EQ(s.stagedCopies.size(), 1u);
  fs::remove_all(top);
}

}  // namespace
}  // namespace vantrel::casescript
