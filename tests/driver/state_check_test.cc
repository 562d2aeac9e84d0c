// The state check: its wait for sessions that are ending (scripted
// snapshots), and its snapshot of a real MariaDB instance through the
// adapter.
#include "driver/state/state_check.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "instance/instance.h"
#include "mysql/connection.h"
#include "temp_tree_util.h"

namespace vantrel::driver {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Key;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;
using namespace std::chrono_literals;

// The changes as report lines in their given order, so that tests can compare plain strings.
std::vector<std::string> texts(const std::vector<StateChange>& changes) {
  std::vector<std::string> out;
  for (const StateChange& c : changes) out.push_back(changeText(c));
  return out;
}

// Snapshots played in order; the last one repeats.
struct Snapshots {
  // Must hold at least one snapshot: with none, size() - 1 would wrap around and the index would
  // run past the end.
  std::vector<StateSnapshot> played;
  // Counts the calls, which tells a test whether the check polled or was content with one look.
  int taken = 0;
  SnapshotTaker taker() {
    // The function holds a pointer to this object, so the object has to outlive it. It ignores its
    // context and never fails, so an error in these tests comes from the waiting code.
    return [this](const base::Context&) -> base::Result<StateSnapshot> {
      // With three snapshots, calls one to three return indexes 0, 1 and 2, and each later call
      // returns 2 again.
      const size_t i = std::min(size_t(taken), played.size() - 1);
      ++taken;
      return played[i];
    };
  }
};

const StateSnapshot kBase = {{{"database", "test"}, "x"}};

// The baseline plus one item with an empty value. The empty value is why a session prints as
// "session 7", without a description in parentheses.
StateSnapshot plus(const std::string& kind, const std::string& name) {
  StateSnapshot s = kBase;
  s[{kind, name}] = "";
  return s;
}

// The first two snapshots still show session 7 and the third equals the baseline, so exactly three
// are taken. The five seconds are an upper limit: the wait ends as soon as the session is gone.
TEST(ChangesAfterCaseTest, AClosingSessionIsWaitedFor) {
  Snapshots s{{plus("session", "7"), plus("session", "7"), kBase}};
  auto changes = changesAfterCase(base::Context::background(), kBase, {}, s.taker(), 5s);
  ASSERT_TRUE(changes.has_value()) << changes.error().text();
  EXPECT_THAT(*changes, IsEmpty());
  EXPECT_EQ(s.taken, 3);
}

// The only snapshot repeats, so the session never goes away. The check must use up the whole grace
// time, look more than twice on the way, and then report the session as a change, not as an error.
TEST(ChangesAfterCaseTest, ASessionStillThereAfterTheGraceIsLeftBehind) {
  Snapshots s{{plus("session", "7")}};
  // Read before the call, so the measured time includes the whole wait and cannot come out shorter
  // than it.
  const auto began = base::Clock::now();
  auto changes = changesAfterCase(base::Context::background(), kBase, {}, s.taker(), 100ms);
  ASSERT_TRUE(changes.has_value());
  EXPECT_EQ(texts(*changes), std::vector<std::string>{"session 7"});
  EXPECT_GE(base::Clock::now() - began, 100ms);
  EXPECT_GT(s.taken, 2);
}

// A table does not vanish by itself, so waiting for it would only slow down each failing case. A
// count above 1 would mean that the check had polled.
TEST(ChangesAfterCaseTest, OtherChangesNeedOneSnapshot) {
  Snapshots s{{plus("table", "test.t1")}};
  auto changes = changesAfterCase(base::Context::background(), kBase, {}, s.taker(), 5s);
  ASSERT_TRUE(changes.has_value());
  EXPECT_EQ(texts(*changes), std::vector<std::string>{"table test.t1"});
  EXPECT_EQ(s.taken, 1);
}

// The context ends after 50 ms, long before the grace time of 30 s. The result is then the
// deadline error and not the session seen so far, since the wait was cut short before it could
// decide.
TEST(ChangesAfterCaseTest, TheWaitEndsWithItsContext) {
  Snapshots s{{plus("session", "7")}};
  base::Context ctx = base::Context::background().withTimeout(50ms);
  auto changes = changesAfterCase(ctx, kBase, {}, s.taker(), 30s);
  ASSERT_FALSE(changes.has_value());
  EXPECT_TRUE(changes.error().has(base::ErrorKind::kDeadlineExceeded)) << changes.error().text();
}

TEST(DirectoryMarksTest, AnEntryComingOrGoingMovesAMark) {
  testing::TempTree tree;
  const std::string data = tree.mkdir("data");
  tree.mkdir("data/test");
  // File times come from the wall clock, so the time compared with them is read from system_clock
  // and not from a steady clock.
  const auto now = [] { return std::chrono::system_clock::now().time_since_epoch(); };
  // Just changed, the directories cannot be told from a change in the same
  // clock tick.
  EXPECT_FALSE(markDirectories(data, now()).has_value());
  // The time is an hour ahead here, so the refusal can only come from the missing directory and
  // not from a recent change.
  EXPECT_FALSE(markDirectories(data + "/missing", now() + 1h).has_value());
  // Claiming that it is an hour later makes the new directories look long settled, which saves a
  // real wait. The trailing slash must not matter.
  std::optional<std::vector<DirectoryMark>> marks = markDirectories(data + "/", now() + 1h);
  ASSERT_TRUE(marks.has_value());
  // One mark for the data directory itself and one for its subdirectory "test".
  ASSERT_EQ(marks->size(), 2u);
  EXPECT_TRUE(directoriesUnchanged(*marks));
  // Making db2 touches the data directory, while t1.frm touches only data/test, since a new entry
  // updates just the directory that holds it. Each of the two marks is thus tested alone.
  const std::string changes[] = {"data/db2", "data/test/t1.frm"};
  for (const std::string& entry : changes) {
    // Taken afresh for each entry, because the previous one already moved a mark and would make
    // this round pass by itself.
    marks = markDirectories(data, now() + 1h);
    ASSERT_TRUE(marks.has_value());
    // Without the pause the new entry could fall into the same clock tick as the marked time, and
    // the directory would look untouched.
    std::this_thread::sleep_for(kDirectorySettle);
    if (entry.ends_with(".frm"))
      tree.write(entry, "");
    else
      tree.mkdir(entry);
    EXPECT_FALSE(directoriesUnchanged(*marks)) << entry;
  }
  // No marks means that nothing is known, which must not count as unchanged.
  EXPECT_FALSE(directoriesUnchanged({}));
}

// Trailing semicolons and blanks are trimmed from each query, so "SELECT 1 ;; \n" becomes "SELECT
// 1" and adds no empty statements. The marker before it selects the query's index, 0 for "a" and 1
// for "b", so that results can be matched to their query.
TEST(SnapshotSqlTest, SuiteQueriesFollowTheirMarkers) {
  const std::string sql = snapshotSql({{"a", "SELECT 1 ;; \n"}, {"b", "SELECT 2"}});
  EXPECT_THAT(sql, HasSubstr(";\nSELECT 0 AS vantrel_state_query;\nSELECT 1;\n"
                             "SELECT 1 AS vantrel_state_query;\nSELECT 2"));
  EXPECT_EQ(sql.substr(sql.size() - 8), "SELECT 2");
}

// One real instance for the tests below, started once.
class StateSnapshotTest : public ::testing::Test {
 protected:
  // All tests of this class share the instance, so each has to undo what it changed and close its
  // connections: TheBaselineHoldsTheServersOwnState expects max_connections at 151 and no sessions
  // at all. If a step here fails, instance_ stays null, which the teardown allows for.
  static void SetUpTestSuite() {
    ASSERT_EQ(::access(VANTREL_DOVRIX, X_OK), 0) << "the dovrix adapter was not built";
    tree_ = new testing::TempTree();
    auto inst = instance::openWithParameters(base::Context::background().withTimeout(60s),
                                             VANTREL_DOVRIX, tree_->mkdir("instance"), {});
    ASSERT_TRUE(inst.has_value()) << inst.error().text();
    // Ownership passes to the raw pointer, which TearDownTestSuite deletes.
    instance_ = inst->release();
  }
  static void TearDownTestSuite() {
    // The instance is closed and deleted before the tree, because its files live inside the tree's
    // directory.
    if (instance_ != nullptr) {
      EXPECT_TRUE(instance_->close().has_value());
    }
    delete instance_;
    delete tree_;
  }

  static const mysql::ConnectionSettings& settings() { return instance_->options(); }

  static std::unique_ptr<mysql::Connection> connect() {
    mysql::ConnectionSettings s = settings();
    // The tests send several statements in one string, which the server refuses as a syntax error
    // unless the connection was opened for it. The settings are copied first, so the instance's
    // own stay as they are.
    s.multiStatements = true;
    auto conn = mysql::Connection::connect(base::Context::background(), s);
    EXPECT_TRUE(conn.has_value()) << conn.error().text();
    // ASSERT cannot be used in a function that returns a value, so a failed connect is recorded
    // and comes back as null.
    return conn ? std::move(*conn) : nullptr;
  }

  // A failed ASSERT leaves only this helper: the test is marked as failed but carries on after the
  // call.
  static void exec(mysql::Connection& conn, const std::string& sql) {
    auto st = conn.exec(base::Context::background(), sql);
    ASSERT_TRUE(st.has_value()) << sql << ": " << st.error().text();
  }

  // The parameter hides the fixture's settings(), hence the qualified call below. The 30 s limit
  // keeps a stuck server from hanging the test.
  static base::Result<std::vector<StateChange>> check(const StateSnapshot& baseline,
                                                      const StateCheckSettings& settings = {}) {
    return checkInstanceState(base::Context::background().withTimeout(30s),
                              StateSnapshotTest::settings(), baseline, settings);
  }

  // Static because the suite-wide setup and teardown are static and gtest builds a new fixture
  // object for each test.
  static testing::TempTree* tree_;
  static instance::Instance* instance_;
};

testing::TempTree* StateSnapshotTest::tree_ = nullptr;
instance::Instance* StateSnapshotTest::instance_ = nullptr;

TEST_F(StateSnapshotTest, TheBaselineHoldsTheServersOwnState) {
  auto snapshot = takeSnapshot(base::Context::background(), settings(), {});
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text();
  EXPECT_THAT(*snapshot, Contains(Key(std::pair<std::string, std::string>("database", "test"))));
  EXPECT_THAT(*snapshot,
              Contains(Key(std::pair<std::string, std::string>("user", "root@localhost"))));
  EXPECT_THAT(*snapshot, Contains(Key(std::pair<std::string, std::string>("plugin", "InnoDB"))));
  EXPECT_THAT(*snapshot, Contains(Key(std::pair<std::string, std::string>("role", "PUBLIC"))));
  EXPECT_EQ(snapshot->at({"global", "max_connections"}), "151");
  // The check's own session is not one of its items, nor are system schemas' objects.
  for (const auto& [key, value] : *snapshot) {
    // Holds only while no other connection is open, so a session leaked by an earlier test would
    // show up here.
    EXPECT_NE(key.first, "session") << key.second << " " << value;
    EXPECT_FALSE(key.first == "table" && key.second.starts_with("mysql.")) << key.second;
  }
  // Unchanged, the state has no differences.
  auto changes = check(*snapshot);
  ASSERT_TRUE(changes.has_value()) << changes.error().text();
  EXPECT_THAT(texts(*changes), IsEmpty());
}

TEST_F(StateSnapshotTest, WhatAConnectionLeavesIsFoundAndItsCleanUpToo) {
  // Taken before the two connections are opened. The other way round their sessions would belong
  // to the baseline and would not be reported as left behind.
  auto baseline = takeSnapshot(base::Context::background(), settings(), {});
  ASSERT_TRUE(baseline.has_value()) << baseline.error().text();
  std::unique_ptr<mysql::Connection> conn = connect();
  // Runs no statement at all, which shows that merely staying connected is a change.
  std::unique_ptr<mysql::Connection> idle = connect();
  ASSERT_TRUE(conn && idle);
  exec(*conn,
       "CREATE DATABASE d2; CREATE TABLE test.t1 (a INT); CREATE VIEW test.v1 AS SELECT 1 AS x;"
       "CREATE PROCEDURE test.p() SELECT 1; CREATE USER u1@'%'; GRANT SELECT ON test.* TO u1@'%';"
       "CREATE TRIGGER test.tr BEFORE INSERT ON test.t1 FOR EACH ROW SET @x = 1;"
       "CREATE EVENT test.e ON SCHEDULE EVERY 1 DAY DO SET @y = 1;"
       "CREATE ROLE r1; SET GLOBAL max_connections = 77");
  // Session items are named by connection id, which differs from run to run, so the wanted text is
  // built from the live ids.
  const std::string idleId = std::to_string(idle->connectionId());
  auto changes = check(*baseline);
  ASSERT_TRUE(changes.has_value()) << changes.error().text();
  // One statement can leave several items: CREATE ROLE r1 gives both the role and the grant of it
  // to its creator. New items print their name, while the changed variable prints both values.
  const std::vector<std::string> want = {
      "database d2", "table test.t1", "view test.v1", "procedure test.p", "trigger test.tr",
      "event test.e", "user u1@%", "role r1", "grant SELECT on test.* to u1@%",
      // The creator of a role is granted it.
      "grant role r1 to root@localhost", "global max_connections 151 → 77",
      "session " + idleId + " (root Sleep)",
      "session " + std::to_string(conn->connectionId()) + " (root Sleep)"};
  EXPECT_THAT(texts(*changes), UnorderedElementsAreArray(want));

  // Excluded items are not reported.
  StateCheckSettings some;
  // An exclusion covers its own kind only. "u1@*" hides the user u1@% but not the grant to that
  // user, which is a separate item and must still be reported.
  some.exclusions = {{"database", "d2"}, {"global", "max_*"}, {"user", "u1@*"}, {"session", "*"}};
  changes = check(*baseline, some);
  ASSERT_TRUE(changes.has_value());
  EXPECT_THAT(texts(*changes), Not(Contains(HasSubstr("max_connections"))));
  EXPECT_THAT(texts(*changes), Not(Contains("user u1@%")));
  EXPECT_THAT(texts(*changes), Contains("grant SELECT on test.* to u1@%"));

  // Undone, with both connections closed, nothing is left: a closed
  // session that the server has not let go yet is waited for.
  exec(*conn,
       "DROP DATABASE d2; DROP TABLE test.t1; DROP VIEW test.v1; DROP PROCEDURE test.p;"
       "DROP EVENT test.e;"
       "DROP USER u1@'%'; DROP ROLE r1; SET GLOBAL max_connections = 151");
  // Both connections have to be closed before the check, or their sessions would be reported. The
  // trigger and the grants need no statement of their own, since they go with the table, the user
  // and the role.
  ASSERT_TRUE(conn->close().has_value());
  ASSERT_TRUE(idle->close().has_value());
  changes = check(*baseline);
  ASSERT_TRUE(changes.has_value());
  EXPECT_THAT(texts(*changes), IsEmpty());
}

// The items but the sessions, which come and go on their own.
StateSnapshot withoutSessions(StateSnapshot s) {
  // The kind is the first half of the key. Sessions have to go before two snapshots are compared,
  // because the test's own connection is open in one and not yet in the other.
  std::erase_if(s, [](const auto& item) { return item.first.first == "session"; });
  return s;
}

TEST_F(StateSnapshotTest, TheDigestStandsForTheItemsUntilOneChanges) {
  // Tables of the system databases are no items, but a suite's query may
  // look at them.
  const std::vector<StateQuery> queries = {
      {"marks",
       "SELECT 'm', COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'mysql' AND "
       "TABLE_NAME = 'digest_mark'"}};
  auto baseline = takeSnapshot(base::Context::background(), settings(), queries);
  ASSERT_TRUE(baseline.has_value()) << baseline.error().text();
  std::unique_ptr<mysql::Connection> conn = connect();
  ASSERT_TRUE(conn);
  // Compares with the baseline over the one open connection. The result is returned by value, so
  // earlier results stay usable after later calls.
  auto later = [&] {
    auto taken = snapshotAfterCase(base::Context::background(), *conn, *baseline, queries);
    EXPECT_TRUE(taken.has_value()) << taken.error().text();
    return taken ? *taken : LaterSnapshot{};
  };

  // Unchanged, the server's digest is the baseline's: its items are the
  // baseline's, and the suite's items are read again.
  LaterSnapshot same = later();
  EXPECT_TRUE(same.unchanged);
  EXPECT_EQ(withoutSessions(same.snapshot), withoutSessions(*baseline));
  exec(*conn, "CREATE TABLE mysql.digest_mark (a INT)");
  // The new table lies in a system database and is no item, so the digest still matches, yet the
  // suite's count must go from 0 to 1. Reusing the baseline's suite items along with the others
  // would miss it.
  LaterSnapshot suiteItem = later();
  EXPECT_TRUE(suiteItem.unchanged);
  EXPECT_EQ(suiteItem.snapshot.at({"marks", "m"}), "1");
  exec(*conn, "DROP TABLE mysql.digest_mark");

  // Any change of a digested item, however small, reads every item.
  const std::pair<std::string, std::string> changes[] = {
      {"CREATE TABLE test.digest_t (a INT)", "DROP TABLE test.digest_t"},
      {"SET GLOBAL max_connections = 152", "SET GLOBAL max_connections = 151"},
      {"CREATE USER 'digest'@'h'", "DROP USER 'digest'@'h'"},
      {"ALTER DATABASE test COLLATE latin1_bin",
       "ALTER DATABASE test COLLATE " + baseline->at({"database", "test"})},
  };
  for (const auto& [change, undo] : changes) {
    exec(*conn, change);
    LaterSnapshot changed = later();
    EXPECT_FALSE(changed.unchanged) << change;
    // Read while the change is still in place, as the reference for what the shorter way returned.
    // The undo has to come after it.
    auto full = takeSnapshot(base::Context::background(), settings(), queries);
    ASSERT_TRUE(full.has_value()) << full.error().text();
    EXPECT_EQ(withoutSessions(changed.snapshot), withoutSessions(*full)) << change;
    exec(*conn, undo);
    // The digest must return to the baseline's once the change is undone, so it depends on the
    // items and not on how often they were altered. It also gives the next row a clean start.
    EXPECT_TRUE(later().unchanged) << undo;
  }

  // A failing suite query is named, as in a whole snapshot.
  auto failed = snapshotAfterCase(base::Context::background(), *conn, *baseline,
                                  {{"bad", "SELECT * FROM test.no_such_table"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().text(), HasSubstr("state query bad: "));
  // Any result left unread by the failed batch would break the next statement on this connection,
  // so one more successful round shows that it was left in order.
  EXPECT_TRUE(later().unchanged) << "the connection stays usable";
}

// The marks settle an unchanged instance with the counters' query alone,
// and whatever a case changes, through statements or the data directory's
// files, goes to a snapshot that reports it.
TEST_F(StateSnapshotTest, MarksSettleUnchangedInstancesAndCatchEveryKindOfChange) {
  // Reads a global variable, so changing that variable later also changes an item of the suite's
  // own.
  const std::vector<StateQuery> queries = {{"marks", "SELECT 'm', @@global.sort_buffer_size"}};
  auto baseline = takeSnapshot(base::Context::background(), settings(), queries);
  ASSERT_TRUE(baseline.has_value()) << baseline.error().text();
  // Hides the fixture's check() inside this test. The lambda below captures it by reference, so
  // exclusions changed later apply to the next check.
  StateCheckSettings check;
  check.queries = queries;
  // Kept across all checks of the test: each call may use what an earlier one recorded, and
  // quickChecks counts those settled without a snapshot.
  StateMarks marks;
  auto checked = [&] {
    auto changes = checkInstanceState(base::Context::background().withTimeout(30s), settings(),
                                      *baseline, check, marks);
    EXPECT_TRUE(changes.has_value()) << changes.error().text();
    // A text that no change produces, so a failed check cannot pass for an empty list of changes.
    return changes ? texts(*changes) : std::vector<std::string>{"check failed"};
  };
  // Arms once the data directory has been still for a while (and the
  // counters were not reset in the last seconds).
  auto armed = [&] {
    // Bounded, so marks that refuse to arm give a failed assertion instead of a hang. Each try is
    // a full check that must find nothing, so the instance has to match the baseline whenever this
    // is called.
    for (int i = 0; i < 100 && !marks.armed(); ++i) {
      EXPECT_THAT(checked(), IsEmpty());
      if (!marks.armed()) std::this_thread::sleep_for(kDirectorySettle);
    }
    return marks.armed();
  };
  // Harmless statements on a connection that stays open (its session left
  // out for now) keep the marks.
  std::unique_ptr<mysql::Connection> conn = connect();
  ASSERT_TRUE(conn);
  // This connection is newer than the baseline, so without the exclusion each check would report
  // its session and the marks could not arm.
  check.exclusions = {{"session", "*"}};
  ASSERT_TRUE(armed());
  exec(*conn, "SELECT 1; SHOW DATABASES; BEGIN; COMMIT");
  // The starting count for the next steps: two checks after harmless statements raise it by 2, and
  // the check after SET must leave it there.
  int64_t quick = marks.quickChecks;
  EXPECT_THAT(checked(), IsEmpty());
  EXPECT_THAT(checked(), IsEmpty());
  EXPECT_EQ(marks.quickChecks, quick + 2) << "harmless statements keep the marks";
  // Sets a variable of the session only, so no item changes and the result stays empty. The marks
  // still give way, since they go by statement counters and cannot tell this SET from one that
  // matters.
  exec(*conn, "SET @a = 1");
  EXPECT_THAT(checked(), IsEmpty());
  EXPECT_EQ(marks.quickChecks, quick + 2) << "any other statement needs a snapshot";
  // Closed before the exclusion is lifted, or its session would count as left behind in all later
  // checks.
  ASSERT_TRUE(conn->close().has_value());
  check.exclusions.clear();

  std::string dataDir;
  {
    std::unique_ptr<mysql::Connection> c = connect();
    // The server is asked for its data directory, since the test will make a directory in it
    // behind the server's back.
    auto rows = c->query(base::Context::background(), "SELECT @@datadir");
    ASSERT_TRUE(rows.has_value());
    std::vector<std::optional<std::string>> values;
    ASSERT_TRUE((*rows)->next(base::Context::background(), &values).value_or(false));
    dataDir = values.at(0).value_or("");
    // Reads to the end, so the result is finished before its connection is destroyed at the end of
    // the block. An error ends the loop as well.
    while ((*rows)->next(base::Context::background(), &values).value_or(false)) {
    }
  }
  ASSERT_FALSE(dataDir.empty());

  struct Change {
    // Run on short-lived connections of their own; an empty string skips the step.
    std::string sql, undoSql;
    std::string directory;  // made in the data directory without SQL
    // Leaves a connection open during the check, so the session is the only thing left behind.
    bool idleSession = false;
    // Matched as a part of any reported line, because a row may cause more than one change and a
    // session's id is not known in advance.
    std::string want;
  };
  // Each row reaches the check by a different way: a statement, a new database, a counter reset, a
  // bare directory, an open session or a suite query. The server shows a directory in its data
  // directory as a database, so marks_dir is reported as one.
  const Change changes[] = {
      {"SET GLOBAL max_connections = 152", "SET GLOBAL max_connections = 151", "", false,
       "global max_connections 151 → 152"},
      {"CREATE DATABASE marks_db", "DROP DATABASE marks_db", "", false, "database marks_db"},
      // A reset of the statement counters does not hide what came before it.
      {"SET GLOBAL max_connections = 153; FLUSH STATUS", "SET GLOBAL max_connections = 151", "",
       false, "global max_connections 151 → 153"},
      {"", "", "marks_dir", false, "database marks_dir"},
      {"", "", "", true, "session"},
      // The suite's own items are read on every check.
      {"SET GLOBAL sort_buffer_size = 1048576",
       "SET GLOBAL sort_buffer_size = " + baseline->at({"global", "sort_buffer_size"}), "", false,
       "marks m"},
  };
  for (const Change& change : changes) {
    // Armed marks are the point of each row: with none in force the check would take a snapshot
    // anyway and prove nothing about them.
    ASSERT_TRUE(armed()) << change.want;
    quick = marks.quickChecks;
    std::unique_ptr<mysql::Connection> idle;
    if (!change.sql.empty()) {
      std::unique_ptr<mysql::Connection> c = connect();
      exec(*c, change.sql);
      // Closed before the check, so the statement's effect is found and not the session that ran
      // it.
      ASSERT_TRUE(c->close().has_value());
    }
    if (!change.directory.empty())
      std::filesystem::create_directory(dataDir + "/" + change.directory);
    if (change.idleSession) idle = connect();
    std::vector<std::string> found = checked();
    EXPECT_THAT(found, Contains(HasSubstr(change.want))) << "after " << change.want;
    // Marks stand for an instance equal to the baseline, so a check that found changes must drop
    // them, or the next one could settle on the changed state.
    EXPECT_FALSE(marks.armed()) << change.want;
    if (!change.undoSql.empty()) {
      std::unique_ptr<mysql::Connection> c = connect();
      exec(*c, change.undoSql);
      ASSERT_TRUE(c->close().has_value());
    }
    // Removes the directory only if it is empty, which holds as long as the server puts nothing in
    // it.
    if (!change.directory.empty()) std::filesystem::remove(dataDir + "/" + change.directory);
    if (idle) {
      ASSERT_TRUE(idle->close().has_value());
    }
    // Shows that the undo worked, which the next row's arming relies on.
    EXPECT_THAT(checked(), IsEmpty()) << "undone: " << change.want;
  }
}

TEST_F(StateSnapshotTest, SuiteQueriesAddItemsAndNameTheirErrors) {
  // The first column names the item and the others, joined by tabs, are its value, with NULL
  // spelled out: ('a', 1, NULL) becomes "a" with "1\tNULL". "none" returns no rows and must not
  // shift the results of "two", whose two statements both count as its own.
  const std::vector<StateQuery> queries = {
      {"pair", "SELECT 'a' AS n, 1 AS v, NULL AS w UNION ALL SELECT 'b', 2, 'x';"},
      {"none", "SELECT 1 FROM DUAL WHERE 0"},
      {"two", "SELECT 'c'; SELECT 'd', 'e'"},
  };
  auto snapshot = takeSnapshot(base::Context::background(), settings(), queries);
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().text();
  EXPECT_EQ(snapshot->at({"pair", "a"}), "1\tNULL");
  EXPECT_EQ(snapshot->at({"pair", "b"}), "2\tx");
  EXPECT_EQ(snapshot->at({"two", "c"}), "");
  EXPECT_EQ(snapshot->at({"two", "d"}), "e");

  // The query before the bad one succeeds, so the error has to name the one that failed and not
  // simply the first. The server's own message is kept behind the name.
  auto failed = takeSnapshot(base::Context::background(), settings(),
                             {{"fine", "SELECT 1"}, {"bad", "SELECT * FROM test.no_such_table"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().text(), HasSubstr("state query bad: "));
  EXPECT_THAT(failed.error().text(), HasSubstr("no_such_table"));
}

}  // namespace
}  // namespace vantrel::driver
