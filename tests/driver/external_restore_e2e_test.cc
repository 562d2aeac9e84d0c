// check-state-restore on a server the test started itself: what a leaking
// case left is put back right after it, what existed before is kept, and the
// next case finds the server as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_util.h"
#include "running_server_util.h"
#include "vantrel_process_util.h"

namespace vantrel::driver {
namespace {

using ::testing::HasSubstr;
using testing::Outcome;
using testing::RunningServer;

class ExternalRestoreTest : public testing::ExternalRunTest {};

TEST_F(ExternalRestoreTest, ALeakIsPutBackAndWhatExistedStays) {
  RunningServer* server = startServer();
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(
      server->sql("CREATE DATABASE keep_db; CREATE TABLE keep_db.old (a INT); "
                  "CREATE TABLE keep_db.mine (a INT)"));
  auto connections = server->value("SELECT @@global.max_connections");
  ASSERT_TRUE(connections);
  tree_.write("vantrel.yaml", "check-state-restore: true\n");
  // The leak: a database, tables, a changed global, a session still busy,
  // and one item that existed before (dropped: it cannot come back).
  addCase("s", "a_leaky",
          "--disable_query_log\n"
          "CREATE DATABASE leak_db;\n"
          "CREATE TABLE leak_db.t (a INT);\n"
          "CREATE TABLE test.leak_t (a INT);\n"
          "SET GLOBAL max_connections = 77;\n"
          "DROP TABLE keep_db.old;\n"
          "connect (stray,localhost,root,,test);\n"
          "send SELECT SLEEP(30);\n"
          "connection default;\n",
          "");
  addCase("s", "b_after",
          "--disable_query_log\n"
          "SELECT COUNT(*) AS leaks FROM information_schema.TABLES "
          "WHERE TABLE_NAME IN ('t', 'leak_t') AND TABLE_SCHEMA IN ('leak_db', 'test');\n",
          "leaks\n0\n");
  Outcome o = testing::runVantrel(externalRun({"--server", server->address()}));
  EXPECT_EQ(o.status, 1) << o.err;
  // Sessions go first (they may hold locks), the tables with their database.
  EXPECT_THAT(o.err, ::testing::ContainsRegex("\\(put back: session [0-9]+ \\(root Query SELECT "
                                              "SLEEP\\(30\\)\\); table leak_db.t; "));
  EXPECT_THAT(o.err, HasSubstr("; table leak_db.t; table test.leak_t; database leak_db; global "
                               "max_connections " +
                               *connections + " → 77) (not put back: table keep_db.old removed)"));
  EXPECT_THAT(o.err, HasSubstr("[PASS] [worker=1 s.b_after attempt=1]"));
  EXPECT_THAT(o.err, HasSubstr("failed=1 "));
  EXPECT_EQ(server
                ->value("SELECT COUNT(*) FROM information_schema.SCHEMATA "
                        "WHERE SCHEMA_NAME = 'leak_db'")
                .value_or("?"),
            "0");
  EXPECT_EQ(server->value("SELECT @@global.max_connections").value_or("?"), *connections);
  EXPECT_EQ(server
                ->value("SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                        "WHERE INFO LIKE 'SELECT SLEEP(30)%'")
                .value_or("?"),
            "0");
  // What existed before the case stays, but for what the case dropped.
  EXPECT_EQ(server
                ->value("SELECT COUNT(*) FROM information_schema.TABLES "
                        "WHERE TABLE_SCHEMA = 'keep_db'")
                .value_or("?"),
            "1");
  EXPECT_EQ(server->value("SELECT COUNT(*) FROM test.visits").value_or("?"), "0");
}

}  // namespace
}  // namespace vantrel::driver
