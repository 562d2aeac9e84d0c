// The client against a real MariaDB started through the dovrix adapter.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "mysql/connection.h"
#include "mysql/wire.h"
#include "server_util.h"

namespace vantrel::mysql {
namespace {

using base::ErrorKind;
using Row = std::vector<std::optional<std::string>>;

// One server is shared by all tests of the suite, while each test gets its own fixture and opens
// its own connections. What a test changes on the server is therefore seen by those that run after
// it.
class ServerTest : public ::testing::Test {
 protected:
  // A failed start is only stored here; SetUp then reports its text in each test.
  static void SetUpTestSuite() {
    auto s = testing::TestServer::start();
    if (!s) {
      startError_ = new std::string(s.error().text());
      return;
    }
    // The static pointer takes over ownership until TearDownTestSuite deletes the server.
    server_ = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete startError_;
    startError_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use the server
    // without a check.
    ASSERT_NE(server_, nullptr) << (startError_ ? *startError_ : "no server");
  }

  ConnectionSettings settings() const { return server_->settings(); }
  // Returns null after recording the failure, because ASSERT macros cannot be used in a function
  // that returns a value. Callers have to check the pointer themselves.
  std::unique_ptr<Connection> connect(const ConnectionSettings& s) {
    auto c = Connection::connect(ctx_, s);
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  // Every row of every result of `sql`, one vector of rows per result.
  std::vector<std::vector<Row>> results(Connection& conn, std::string_view sql) {
    // On an error the failure is recorded and whatever was read so far is returned.
    std::vector<std::vector<Row>> out;
    auto rows = conn.query(ctx_, sql);
    EXPECT_TRUE(rows) << rows.error().text();
    if (!rows) return out;
    do {
      // Added before any row is read, so a result without rows still counts, as an empty vector.
      out.emplace_back();
      Row row;
      for (;;) {
        auto more = (*rows)->next(ctx_, &row);
        EXPECT_TRUE(more) << more.error().text();
        if (!more || !*more) break;
        out.back().push_back(row);
      }
      auto next = (*rows)->nextResultSet(ctx_);
      EXPECT_TRUE(next) << next.error().text();
      if (!next || !*next) break;
    } while (true);
    return out;
  }

  static testing::TestServer* server_;
  static std::string* startError_;
  // The fixture is made anew for each test, so the 60 seconds cover all the steps of one test
  // together.
  base::Context ctx_ = base::Context::background().withTimeout(std::chrono::seconds(60));
};

testing::TestServer* ServerTest::server_ = nullptr;
std::string* ServerTest::startError_ = nullptr;

TEST_F(ServerTest, RootQueryRowsNullsAndColumns) {
  auto conn = connect(settings());
  ASSERT_TRUE(conn);
  // The doubled backslash reaches the server as \t, which it turns into a tab; the expected value
  // below holds that tab.
  auto rows = conn->query(ctx_, "SELECT 1 AS a, NULL AS b, 'x\\ty' AS c");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ((*rows)->columns().size(), 3u);
  EXPECT_EQ((*rows)->columns()[0].name, "a");
  EXPECT_EQ((*rows)->columns()[2].name, "c");
  Row row;
  // The fallback is the opposite of the wanted answer, here and in the check for the end of the
  // rows, so an error fails the test in both places.
  ASSERT_TRUE((*rows)->next(ctx_, &row).value_or(false));
  EXPECT_EQ(row, (Row{"1", std::nullopt, "x\ty"}));
  EXPECT_FALSE((*rows)->next(ctx_, &row).value_or(true));
  ASSERT_TRUE((*rows)->close(ctx_));

  auto set = conn->query(ctx_, "SET @v = 1");
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_TRUE((*set)->columns().empty());
  ASSERT_TRUE((*set)->close(ctx_));
  EXPECT_TRUE(conn->ping(ctx_));
  EXPECT_TRUE(conn->close());
}

// MariaDB's extended type information comes only when asked for, and then
// changes nothing else of the reply.
TEST_F(ServerTest, ExtendedMetadataWhenAsked) {
  const std::string_view sql = "SELECT g, j, n FROM test.xm";
  std::vector<ColumnInfo> columns[2];
  Row values[2];
  // Runs the same steps without and with the setting; the flag also serves as the index, 0 and 1,
  // into the collected columns and values.
  for (bool ask : {false, true}) {
    ConnectionSettings s = settings();
    s.extendedMetadata = ask;
    auto conn = connect(s);
    ASSERT_TRUE(conn);
    // A temporary table belongs to its connection, so both rounds can create the same name and
    // nothing needs to be dropped.
    for (std::string_view setup : {"CREATE TEMPORARY TABLE test.xm (g POINT, j JSON, n INT)",
                                   "INSERT INTO test.xm VALUES (POINT(1, 1), '{}', 2)"}) {
      base::Status st = conn->exec(ctx_, setup);
      ASSERT_TRUE(st) << st.error().text();
    }
    auto rows = conn->query(ctx_, sql);
    ASSERT_TRUE(rows) << rows.error().text();
    columns[ask] = (*rows)->columns();
    ASSERT_TRUE((*rows)->next(ctx_, &values[ask]).value_or(false));
    ASSERT_TRUE((*rows)->close(ctx_));
    EXPECT_TRUE(conn->close());
  }
  ASSERT_EQ(columns[1].size(), 3u);
  EXPECT_EQ(columns[1][0].extendedTypeName, "point");
  EXPECT_EQ(columns[1][1].extendedFormat, "json");
  EXPECT_EQ(columns[1][2].extendedTypeName, "");
  EXPECT_EQ(values[0], values[1]);
  // With the two extended fields cleared, the rest of the column data must equal what came without
  // asking.
  for (ColumnInfo& c : columns[1]) c.extendedTypeName = c.extendedFormat = "";
  EXPECT_EQ(columns[0], columns[1]);
}

TEST_F(ServerTest, ServerErrorsKeepTheConnection) {
  auto conn = connect(settings());
  ASSERT_TRUE(conn);
  auto rows = conn->query(ctx_, "SELECT * FROM test.no_such_table");
  ASSERT_FALSE(rows);
  // Gives access to the code and SQL state when the error came from the server, and null for other
  // errors.
  const ServerError* se = asServerError(rows.error());
  ASSERT_NE(se, nullptr) << rows.error().text();
  EXPECT_EQ(se->code, 1146);
  EXPECT_EQ(se->sqlState, "42S02");
  EXPECT_EQ(rows.error().text(), "Error 1146 (42S02): Table 'test.no_such_table' doesn't exist");
  // Several statements in one text are refused unless the settings allow them.
  auto multi = conn->exec(ctx_, "SELECT 1; SELECT 2");
  ASSERT_FALSE(multi);
  ASSERT_NE(asServerError(multi.error()), nullptr);
  // The server takes the text as one statement and reports a syntax error at the second one.
  EXPECT_EQ(asServerError(multi.error())->code, 1064);
  EXPECT_TRUE(conn->usable());
  EXPECT_EQ(results(*conn, "SELECT 2"), (std::vector<std::vector<Row>>{{Row{"2"}}}));
}

TEST_F(ServerTest, NativePasswordUser) {
  auto root = connect(settings());
  ASSERT_TRUE(root);
  // Replacing the user makes the setup independent of whether it exists already.
  ASSERT_TRUE(root->exec(ctx_,
                         "CREATE OR REPLACE USER 'nat'@'localhost' IDENTIFIED VIA "
                         "mysql_native_password USING PASSWORD('n4t1ve')"));
  ConnectionSettings s = settings();
  s.user = "nat";
  s.password = "n4t1ve";
  s.database = "test";
  auto conn = connect(s);
  ASSERT_TRUE(conn);
  // Confirms that the login really went through the plugin under test.
  EXPECT_EQ(conn->authPlugin(), "mysql_native_password");
  EXPECT_EQ(results(*conn, "SELECT CURRENT_USER(), DATABASE()"),
            (std::vector<std::vector<Row>>{{Row{"nat@localhost", "test"}}}));

  s.password = "wrong";
  auto refused = Connection::connect(ctx_, s);
  ASSERT_FALSE(refused);
  ASSERT_NE(asServerError(refused.error()), nullptr) << refused.error().text();
  EXPECT_EQ(asServerError(refused.error())->code, 1045);
  EXPECT_EQ(asServerError(refused.error())->sqlState, "28000");

  // The right password is restored, so that the refusal can only come from the setting that
  // forbids the plugin.
  s.password = "n4t1ve";
  s.allowNativePasswords = false;
  auto disallowed = Connection::connect(ctx_, s);
  ASSERT_FALSE(disallowed);
  EXPECT_NE(disallowed.error().text().find("mysql native password"), std::string::npos);
}

TEST_F(ServerTest, MultipleResultsFromStatementsAndProcedures) {
  ConnectionSettings s = settings();
  s.database = "test";
  s.multiStatements = true;
  auto conn = connect(s);
  ASSERT_TRUE(conn);
  EXPECT_EQ(results(*conn, "SELECT 1; SELECT 2, NULL"),
            (std::vector<std::vector<Row>>{{Row{"1"}}, {Row{"2", std::nullopt}}}));
  ASSERT_TRUE(conn->exec(ctx_,
                         "CREATE OR REPLACE PROCEDURE two_sets() "
                         "BEGIN SELECT 'a'; SELECT 'b' UNION SELECT 'c'; END"));
  // A CALL answers with its result sets and a final OK result.
  EXPECT_EQ(results(*conn, "CALL two_sets()"),
            (std::vector<std::vector<Row>>{{Row{"a"}}, {Row{"b"}, Row{"c"}}, {}}));
  // Unread results are skipped by close; the connection stays in step.
  auto rows = conn->query(ctx_, "CALL two_sets()");
  ASSERT_TRUE(rows);
  ASSERT_TRUE((*rows)->close(ctx_));
  EXPECT_EQ(results(*conn, "SELECT 3"), (std::vector<std::vector<Row>>{{Row{"3"}}}));
}

TEST_F(ServerTest, RowLargerThanOnePacket) {
  auto root = connect(settings());
  ASSERT_TRUE(root);
  // 64 MiB, enough for the row and the statement below, both above 17 MiB. The session value is
  // fixed at login, so the connection that sets it does not profit from it.
  ASSERT_TRUE(root->exec(ctx_, "SET GLOBAL max_allowed_packet = 67108864"));
  auto conn = connect(settings());  // takes the new global value
  ASSERT_TRUE(conn);
  // 17825792 bytes, more than the 16777215 that fit into one physical packet, so the row must
  // arrive in two.
  constexpr size_t kSize = 17u << 20;
  auto rows = conn->query(ctx_, "SELECT REPEAT('x', 17*1024*1024), 'tail'");
  ASSERT_TRUE(rows) << rows.error().text();
  Row row;
  auto got = (*rows)->next(ctx_, &row);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(*got);
  ASSERT_EQ(row.size(), 2u);
  ASSERT_TRUE(row[0]);
  EXPECT_EQ(row[0]->size(), kSize);
  // Looks for any other byte, such as a packet header left in the middle of the value.
  EXPECT_EQ(row[0]->find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(row[1], "tail");
  ASSERT_TRUE((*rows)->close(ctx_));
  // A statement text above 16 MiB goes out split as well.
  std::string sql = "SELECT LENGTH('" + std::string(kSize, 'y') + "')";
  EXPECT_EQ(results(*conn, sql), (std::vector<std::vector<Row>>{{Row{std::to_string(kSize)}}}));
}

TEST_F(ServerTest, CancelledQueryReturnsPromptly) {
  auto conn = connect(settings());
  ASSERT_TRUE(conn);
  auto ctx = ctx_.withCancel();
  // The thread holds its own copy of the context, and cancelling through it also cancels the
  // query. The 100 ms give the query time to reach the server, so that the cancel interrupts a
  // wait for the reply.
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto rows = conn->query(ctx, "SELECT SLEEP(10)");
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, since a return with a joinable thread would terminate the
  // program.
  canceller.join();
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().has(ErrorKind::kCanceled)) << rows.error().text();
  // Half of the SLEEP, so a client that waited for the server's answer would exceed it.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_FALSE(conn->usable());
  // Uses the context that was not cancelled, so the error stems from the state of the connection
  // and not from the context.
  EXPECT_EQ(conn->ping(ctx_).error().kind(), ErrorKind::kInvalidConnection);
  auto fresh = connect(settings());
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->ping(ctx_));
}

TEST_F(ServerTest, TcpLogin) {
  auto port = server_->tcpPort();
  ASSERT_TRUE(port) << port.error().text();
  // Only the network and the address are changed, so the same user logs in over TCP.
  ConnectionSettings s = settings();
  s.network = "tcp";
  s.address = "127.0.0.1:" + *port;
  auto conn = connect(s);
  ASSERT_TRUE(conn);
  EXPECT_EQ(results(*conn, "SELECT 40 + 2"), (std::vector<std::vector<Row>>{{Row{"42"}}}));
}

}  // namespace
}  // namespace vantrel::mysql
