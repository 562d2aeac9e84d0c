// Kernel confinement of the private instances end to end: a hostile case or
// query that points the server's own settings outside the worker's area
// meets a server error, and nothing appears outside; the run header says
// when the kernel cannot confine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/confinement.h"
#include "e2e_util.h"

namespace vantrel::driver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Outcome;
using testing::TempTree;
using testing::VantrelRun;

namespace fs = std::filesystem;

using ConfinementTest = testing::CaseRunTest;

constexpr char kNote[] = "note: the kernel offers no Landlock";

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every setting the server writes through, pointed outside: the logs, an
// audit plugin's file and the tables' own directories of MyISAM, Aria and
// InnoDB. Each fails with the server's error (the audit plugin only warns
// and stays off); the case sets the logs back, so that only the
// confinement can make it pass.
TEST_F(ConfinementTest, ServerSettingsCannotWriteOutsideTheArea) {
  ASSERT_GT(base::landlockAbi(), 0) << "this kernel offers no Landlock";
  TempTree outside;
  const std::string o = outside.path();
  const std::string script =
      "SET @gl = @@global.general_log_file, @sl = @@global.slow_query_log_file;\n"
      "eval SET GLOBAL general_log_file='" +
      o +
      "/gl.log';\n"
      "--error 29\nSET GLOBAL general_log=ON;\n"
      "eval SET GLOBAL slow_query_log_file='" +
      o +
      "/slow.log';\n"
      "--error 29\nSET GLOBAL slow_query_log=ON;\n"
      "SET GLOBAL general_log=OFF, slow_query_log=OFF;\n"
      "SET GLOBAL general_log_file=@gl, slow_query_log_file=@sl;\n"
      "--error 1\neval CREATE TABLE t1 (a INT) ENGINE=MyISAM DATA DIRECTORY='" +
      o + "' INDEX DIRECTORY='" + o +
      "';\n"
      "--error 1\neval CREATE TABLE t2 (a INT) ENGINE=Aria DATA DIRECTORY='" +
      o + "' INDEX DIRECTORY='" + o +
      "';\n"
      "--error 1005\neval CREATE TABLE t3 (a INT) ENGINE=InnoDB DATA DIRECTORY='" +
      o +
      "';\n"
      "--disable_query_log\n--disable_warnings\n"
      "INSTALL SONAME 'server_audit';\n"
      "eval SET GLOBAL server_audit_file_path='" +
      o +
      "/audit.log';\n"
      "SET GLOBAL server_audit_logging=ON;\n"
      "SELECT @@global.server_audit_logging AS audit;\n"
      "UNINSTALL SONAME 'server_audit';\n"
      "--enable_warnings\n--enable_query_log\n";
  addCase("", "escape", script, std::nullopt);
  Outcome o1 = testing::runVantrel(caseRun({"--record"}));
  ASSERT_EQ(o1.status, 0) << o1.err;
  const std::string result = testing::readFile(resultPath("", "escape"));
  EXPECT_THAT(result, HasSubstr("/gl.log' not found (Errcode: 13 \"Permission denied\")"));
  EXPECT_THAT(result, HasSubstr("/t1.MYI' (Errcode: 13 \"Permission denied\")"));
  EXPECT_THAT(result, HasSubstr("/t2.MAI' (Errcode: 13 \"Permission denied\")"));
  EXPECT_THAT(result, HasSubstr("audit\n0\n"));
  EXPECT_TRUE(fs::is_empty(o)) << "the server wrote outside its area";
  EXPECT_THAT(o1.err, Not(HasSubstr(kNote)));
}

// Query mode gets the area rules of case mode: the run directory is the
// server's file area, so it neither writes nor reads files elsewhere.
TEST_F(ConfinementTest, QueryModeKeepsToTheRunDirectory) {
  TempTree outside;
  auto query = [&](const std::string& sql) {
    VantrelRun run;
    run.args = {"--dovrix", VANTREL_DOVRIX, "--run-dir", runs_, "--query", sql};
    return testing::runVantrel(run);
  };
  Outcome write = query("SELECT 1 INTO OUTFILE '" + outside.path() + "/x'");
  EXPECT_NE(write.status, 0);
  EXPECT_THAT(write.err, HasSubstr("--secure-file-priv"));
  EXPECT_FALSE(fs::exists(outside.path() + "/x"));
  Outcome read = query("SELECT LOAD_FILE('/etc/passwd') IS NULL");
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "1\n");
}

// Without Landlock (forced off) the run header says so once, in case mode
// and in query mode, and the server's secure_file_priv still refuses.
TEST_F(ConfinementTest, HeaderSaysOnceWhenTheKernelCannotConfine) {
  addCase("", "a", "SELECT 1 AS x;\n", "SELECT 1 AS x;\nx\n1\n");
  addCase("", "b", "SELECT 2 AS x;\n", "SELECT 2 AS x;\nx\n2\n");
  VantrelRun cases = caseRun({"-j", "2"});
  cases.env["VANTREL_LANDLOCK"] = "off";
  Outcome o = testing::runVantrel(cases);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(occurrences(o.err, kNote), 1u) << o.err;

  TempTree outside;
  VantrelRun query;
  query.args = {"--dovrix", VANTREL_DOVRIX, "--run-dir",
                runs_,      "--query",      "SELECT 1 INTO OUTFILE '" + outside.path() + "/x'"};
  query.env["VANTREL_LANDLOCK"] = "off";
  Outcome q = testing::runVantrel(query);
  EXPECT_NE(q.status, 0);
  EXPECT_EQ(occurrences(q.err, kNote), 1u) << q.err;
  EXPECT_THAT(q.err, HasSubstr("--secure-file-priv"));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace
}  // namespace vantrel::driver
