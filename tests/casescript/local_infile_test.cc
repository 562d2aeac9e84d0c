// LOAD DATA LOCAL INFILE in scripts: the files a statement may send, and
// whole statements against the MariaDB stand-in, with the file written by
// the script into the case's sandbox.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "casescript/files/server_query.h"
#include "casescript/session/session.h"
#include "script_runner.h"
#include "server_util.h"

namespace vantrel::casescript {
namespace {

base::Context bg() { return base::Context::background(); }

std::string errorText(const base::Status& st) { return st ? "" : st.error().text(); }

TEST(LocalInfilePaths, OnlyLiteralsAfterLocalInfile) {
  struct Case {
    std::string sql;
    bool noBackslashEscapes;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"LOAD DATA LOCAL INFILE '/d/a.txt' INTO TABLE t", false, {"/d/a.txt"}},
      {"load data low_priority local infile \"b.txt\" into table t", false, {"b.txt"}},
      {"LOAD XML LOCAL INFILE 'x.xml' INTO TABLE t", false, {"x.xml"}},
      {"LOAD DATA LOCAL /* 'c' */ INFILE\n'it''s\\\\x' INTO TABLE t", false, {"it's\\x"}},
      {"LOAD DATA LOCAL INFILE 'a\\\\b' INTO TABLE t", true, {"a\\\\b"}},
      // Several statements: each one's own LOCAL counts.
      {"LOAD DATA LOCAL INFILE 'a' INTO TABLE t; LOAD DATA INFILE 'b' INTO TABLE t;"
       "LOAD DATA LOCAL INFILE 'c' INTO TABLE t",
       false,
       {"a", "c"}},
      // Not read by the client: the server's own files, other literals,
      // comments and names.
      {"LOAD DATA INFILE 'server.txt' INTO TABLE t", false, {}},
      {"SELECT 'LOAD DATA LOCAL INFILE' AS s, LOAD_FILE('f')", false, {}},
      {"-- LOAD DATA LOCAL INFILE 'a'\nSELECT 1", false, {}},
      {"LOAD DATA LOCAL INFILE `a` INTO TABLE t", false, {}},
      {"SELECT local, infile FROM t WHERE x = 'a'", false, {}},
  };
  // The statement path rewrites the names and collects them in the same
  // walk: what it collects is what the rewritten text names.
  CaseSandbox sandbox;
  sandbox.root = "/r";
  sandbox.dir = "/c";
  sandbox.paths["/r/b.txt"] = "/c/0-b.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(localInfilePaths(c.sql, c.noBackslashEscapes), c.want);
    auto sent = serverStatement(sandbox, c.sql, c.noBackslashEscapes, nullptr, true);
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(sent->localFiles, localInfilePaths(sent->text, c.noBackslashEscapes));
    EXPECT_EQ(sent->localFiles.size(), c.want.size());
  }
  auto sent =
      serverStatement(sandbox, "LOAD DATA LOCAL INFILE 'b.txt' INTO TABLE t", false, nullptr, true);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->localFiles, std::vector<std::string>{"/c/0-b.txt"});
}

class LocalInfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = testing::SharedServer::get(why);
    ASSERT_NE(server_, nullptr) << why;
  }

  // A runner with a case sandbox whose "default" session runs over TCP, as
  // case sessions do, with LOCAL INFILE enabled or not.
  std::unique_ptr<testing::ScriptRunner> runner(bool localInfile = true) {
    auto r = std::make_unique<testing::ScriptRunner>();
    r->in.files.dir = r->root() + "/case-files";
    std::filesystem::create_directory(r->in.files.dir);
    r->in.sessions.config = server_->tcpSettings();
    r->in.sessions.config.localInfile = localInfile;
    r->in.vars.put("current_connection", "default");
    auto s = openSession(bg(), r->in.sessions.config);
    EXPECT_TRUE(s) << s.error().text();
    if (s) r->in.sessions.add("default", std::move(*s));
    return r;
  }

  testing::SharedServer* server_ = nullptr;
};

// The data file of the scripts below, written into the sandbox.
const std::string kWriteData =
    "--write_file data.txt\n"
    "1\tone\n"
    "2\ttwo\n"
    "3\tthree\n"
    "EOF\n";

TEST_F(LocalInfileTest, LoadsTheFileTheScriptWrote) {
  auto r = runner();
  base::Status st = r->run("CREATE TABLE li_load (a INT, b VARCHAR(10));\n" + kWriteData +
                           "--enable_info\n"
                           "LOAD DATA LOCAL INFILE 'data.txt' INTO TABLE li_load;\n"
                           "--disable_info\n"
                           "SELECT * FROM li_load ORDER BY a;\n"
                           "DROP TABLE li_load;\n");
  EXPECT_TRUE(st) << st.error().text();
  // The echo shows the statement as written; the server read the sandbox
  // copy through the client, and the OK after the file gives the info lines.
  EXPECT_EQ(r->output(),
            "CREATE TABLE li_load (a INT, b VARCHAR(10));\n"
            "LOAD DATA LOCAL INFILE 'data.txt' INTO TABLE li_load;\n"
            "affected rows: 3\n"
            "info: Records: 3  Deleted: 0  Skipped: 0  Warnings: 0\n"
            "SELECT * FROM li_load ORDER BY a;\n"
            "a\tb\n1\tone\n2\ttwo\n3\tthree\n"
            "DROP TABLE li_load;\n");
}

TEST_F(LocalInfileTest, MultiStatementTextRendersTheResultsAfterTheLoad) {
  auto r = runner();
  base::Status st = r->run(
      "CREATE TABLE li_multi (a INT, b VARCHAR(10));\n" + kWriteData +
      "--enable_info\n"
      "delimiter //;\n"
      "LOAD DATA LOCAL INFILE 'data.txt' INTO TABLE li_multi; SELECT b FROM li_multi ORDER BY a//\n"
      "delimiter ;//\n"
      "--disable_info\n"
      "DROP TABLE li_multi;\n");
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(r->output(),
            "CREATE TABLE li_multi (a INT, b VARCHAR(10));\n"
            "LOAD DATA LOCAL INFILE 'data.txt' INTO TABLE li_multi; SELECT b FROM li_multi "
            "ORDER BY a//\n"
            "b\none\ntwo\nthree\n"
            "affected rows: 3\n"
            "info: Records: 3  Deleted: 0  Skipped: 0  Warnings: 0\n"
            "affected rows: 3\n"
            "DROP TABLE li_multi;\n");
}

TEST_F(LocalInfileTest, FailuresLeaveTheSessionUsable) {
  {
    SCOPED_TRACE("a file that does not exist");
    auto r = runner();
    base::Status st = r->run(
        "CREATE TABLE li_missing (a INT);\n"
        "LOAD DATA LOCAL INFILE 'li-no-such-file.txt' INTO TABLE li_missing;\n");
    // The name is looked up below the test root, never in the runner's
    // working directory.
    EXPECT_EQ(errorText(st), "t.test:2: local infile \"" + r->root() +
                                 "/li-no-such-file.txt\": no such file or directory");
    st = r->run("SELECT COUNT(*) AS n FROM li_missing;\nDROP TABLE li_missing;\n");
    EXPECT_TRUE(st) << st.error().text();
    EXPECT_NE(r->output().find("n\n0\n"), std::string::npos) << r->output();
  }
  {
    SCOPED_TRACE("a session without LOCAL INFILE");
    auto r = runner(false);
    base::Status st = r->run("CREATE TABLE li_off (a INT);\n" + kWriteData +
                             "--error ER_LOAD_INFILE_CAPABILITY_DISABLED\n"
                             "LOAD DATA LOCAL INFILE 'data.txt' INTO TABLE li_off;\n"
                             "SELECT COUNT(*) AS n FROM li_off;\n"
                             "DROP TABLE li_off;\n");
    EXPECT_TRUE(st) << st.error().text();
    EXPECT_NE(r->output().find("n\n0\n"), std::string::npos) << r->output();
  }
}

}  // namespace
}  // namespace vantrel::casescript
