#include "driver/state/state_check.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/ascii.h"
#include "base/text.h"
#include "mysql/connection.h"
#include "mysql/server_error.h"

namespace vantrel::driver {
namespace {

// The session settings the statements rely on, whatever a case made the
// global defaults: no SQL mode (ANSI_QUOTES, ORACLE and the like change how
// they read), no statement time limit, and a bounded wait for a lock that a
// session left behind holds.
constexpr std::string_view kSessionSetup =
    "SET SESSION sql_mode = '', SESSION max_statement_time = 0, SESSION lock_wait_timeout = 10";

constexpr std::string_view kSystemDatabases =
    "('mysql', 'information_schema', 'performance_schema', 'sys')";

// A built-in statement: the expressions of its items' kind, name and value,
// its FROM clause, and for the digest the items it leaves out (the built-in
// exclusions).
struct ItemQuery {
  std::string kind, name, value, from;
  std::string digestFilter = {};
  // Equal items may come twice (a snapshot holds them once).
  bool repeats = false;
};

std::vector<ItemQuery> itemQueries() {
  const std::string sys(kSystemDatabases);
  std::string volatileGlobals;
  for (const StateExclusion& e : builtInExclusions())
    volatileGlobals +=
        (volatileGlobals.empty() ? "'" : ", '") + base::asciiUppered(e.pattern) + "'";
  return {
      {"'database'", "SCHEMA_NAME", "DEFAULT_COLLATION_NAME", "FROM information_schema.SCHEMATA"},
      {"CASE TABLE_TYPE WHEN 'VIEW' THEN 'view' WHEN 'SEQUENCE' THEN 'sequence' ELSE 'table' END",
       "CONCAT(TABLE_SCHEMA, '.', TABLE_NAME)", "''",
       "FROM information_schema.TABLES WHERE TABLE_SCHEMA NOT IN " + sys},
      {"LOWER(type)", "CONCAT(db, '.', name)", "''", "FROM mysql.proc WHERE db NOT IN " + sys},
      // A trigger lives in its table's database; the server looks triggers
      // up by their table, so filtering on the table's database is cheaper.
      {"'trigger'", "CONCAT(TRIGGER_SCHEMA, '.', TRIGGER_NAME)", "''",
       "FROM information_schema.TRIGGERS WHERE EVENT_OBJECT_SCHEMA NOT IN " + sys},
      {"'event'", "CONCAT(db, '.', name)", "status", "FROM mysql.event"},
      // A role has no host; its entry says so in its privileges.
      {"IF(JSON_EXTRACT(Priv, '$.is_role') = 'true', 'role', 'user')",
       "IF(JSON_EXTRACT(Priv, '$.is_role') = 'true', User, CONCAT(User, '@', Host))", "Priv",
       "FROM mysql.global_priv"},
      // Grants, one privilege per item, to user@host as the user items say.
      {"'grant'",
       "CONCAT(PRIVILEGE_TYPE, ' on ', TABLE_SCHEMA, '.* to ', REPLACE(GRANTEE, '''', ''))",
       "IS_GRANTABLE", "FROM information_schema.SCHEMA_PRIVILEGES"},
      {"'grant'",
       "CONCAT(PRIVILEGE_TYPE, ' on ', TABLE_SCHEMA, '.', TABLE_NAME, ' to ', "
       "REPLACE(GRANTEE, '''', ''))",
       "IS_GRANTABLE", "FROM information_schema.TABLE_PRIVILEGES"},
      {"'grant'",
       "CONCAT(PRIVILEGE_TYPE, '(', COLUMN_NAME, ') on ', TABLE_SCHEMA, '.', TABLE_NAME, ' to ', "
       "REPLACE(GRANTEE, '''', ''))",
       "IS_GRANTABLE", "FROM information_schema.COLUMN_PRIVILEGES"},
      {"'grant'",
       "CONCAT(Proc_priv, ' on ', LOWER(Routine_type), ' ', Db, '.', Routine_name, ' to ', User, "
       "'@', Host)",
       "''", "FROM mysql.procs_priv"},
      {"'grant'", "CONCAT('role ', Role, ' to ', User, '@', Host)", "Admin_option",
       "FROM mysql.roles_mapping"},
      {"'grant'", "CONCAT('proxy ', Proxied_user, '@', Proxied_host, ' to ', User, '@', Host)",
       "With_grant", "FROM mysql.proxies_priv"},
      {"'server'", "Server_name", "CONCAT_WS(' ', Wrapper, Host, Port, Db, Owner)",
       "FROM mysql.servers"},
      // A plugin name may stand for plugins of several types (uuid).
      {"'plugin'", "PLUGIN_NAME", "PLUGIN_STATUS", "FROM information_schema.PLUGINS", "", true},
      {"'udf'", "name", "dl", "FROM mysql.func"},
      {"'global'", "LOWER(VARIABLE_NAME)", "VARIABLE_VALUE",
       "FROM information_schema.GLOBAL_VARIABLES",
       "VARIABLE_NAME NOT IN (" + volatileGlobals + ")"},
  };
}

// Sessions count only when new, so they are always read item by item.
constexpr std::string_view kSessionStatement =
    "SELECT 'session', ID, CONCAT_WS(' ', USER, COMMAND, LEFT(INFO, 60)) "
    "FROM information_schema.PROCESSLIST "
    "WHERE ID <> CONNECTION_ID() AND COMMAND <> 'Daemon'";

std::vector<std::string> builtInStatements() {
  std::vector<std::string> statements;
  for (const ItemQuery& q : itemQueries())
    statements.push_back(fmt::format("SELECT {}, {}, {} {}", q.kind, q.name, q.value, q.from));
  statements.emplace_back(kSessionStatement);
  return statements;
}

// The first column of the digest's one-row result.
constexpr std::string_view kDigestMarker = "vantrel_state_digest";

// One row instead of the items: the count of every item but the sessions,
// the built-in exclusions and the suite's own, and the sums of two
// checksums of each item's "kind \x1f name \x1f value" (NULL as the text
// NULL). itemDigest computes the same from a snapshot.
std::string digestStatement() {
  std::string parts;
  for (const ItemQuery& q : itemQueries()) {
    const std::string item = fmt::format(
        "CONCAT(IFNULL({}, 'NULL'), x'1f', IFNULL({}, 'NULL'), x'1f', IFNULL({}, 'NULL'))", q.kind,
        q.name, q.value);
    std::string from = q.from;
    if (!q.digestFilter.empty())
      from += (from.find(" WHERE ") == std::string::npos ? " WHERE " : " AND ") + q.digestFilter;
    if (q.repeats) from = fmt::format("FROM (SELECT DISTINCT {} AS i {}) AS d", item, from);
    const std::string_view hashed = q.repeats ? "i" : std::string_view(item);
    parts += fmt::format("{}SELECT COUNT(*) AS c, SUM(CRC32({})) AS a, SUM(CRC32C({})) AS b {}",
                         parts.empty() ? "" : " UNION ALL ", hashed, hashed, from);
  }
  return fmt::format(
      "SELECT IFNULL(SUM(c), 0) AS {}, IFNULL(SUM(a), 0), IFNULL(SUM(b), 0) FROM ({}) AS items",
      kDigestMarker, parts);
}

// The first column of the counters' one-row result.
constexpr std::string_view kCountersMarker = "vantrel_state_counters";

// Statements that change nothing a snapshot holds (SHOW statements too).
// Every other statement, a SET of a session variable included, counts as a
// possible change; so does one run inside a stored program, even one that a
// SELECT calls. Names as information_schema.GLOBAL_STATUS writes them.
constexpr std::string_view kHarmlessStatements =
    "('COM_SELECT', 'COM_EMPTY_QUERY', 'COM_HELP', 'COM_CHANGE_DB', 'COM_BEGIN', 'COM_COMMIT', "
    "'COM_ROLLBACK', 'COM_SAVEPOINT', 'COM_RELEASE_SAVEPOINT', 'COM_ROLLBACK_TO_SAVEPOINT', "
    "'COM_STMT_PREPARE', 'COM_STMT_CLOSE', 'COM_STMT_FETCH', 'COM_STMT_RESET', "
    "'COM_STMT_SEND_LONG_DATA', 'COM_SIGNAL', 'COM_RESIGNAL', 'COM_GET_DIAGNOSTICS', "
    "'COM_CHECKSUM')";

// FLUSH STATUS sets the statement counters back to zero, so that a case
// ending in it could leave them as an earlier one left them. The second
// since the last reset (uptime minus the uptime since it) tells such a case
// from the earlier one, unless both reset in the same second: counters read
// that soon after a reset are not trusted (but for the reset that the
// server's start counts as, so that a new instance is not held up).
constexpr int64_t kSecondsAfterReset = 2;

// One row: the sum of the counters of every other statement, the number of
// connections, the second of the last reset of the counters, the seconds
// since then, and the data directory. It reads the same under any SQL mode
// (no backslash, no double quote, CASE rather than IF), since it runs before
// the session's settings.
std::string countersStatement() {
  return fmt::format(
      "SELECT SUM(CASE WHEN LEFT(VARIABLE_NAME, 4) = 'COM_' "
      "THEN CAST(VARIABLE_VALUE AS UNSIGNED) ELSE 0 END) AS {}, "
      "SUM(CASE WHEN VARIABLE_NAME = 'THREADS_CONNECTED' THEN CAST(VARIABLE_VALUE AS UNSIGNED) "
      "ELSE 0 END), "
      "SUM(CASE VARIABLE_NAME WHEN 'UPTIME' THEN CAST(VARIABLE_VALUE AS SIGNED) "
      "WHEN 'UPTIME_SINCE_FLUSH_STATUS' THEN -CAST(VARIABLE_VALUE AS SIGNED) ELSE 0 END), "
      "SUM(CASE WHEN VARIABLE_NAME = 'UPTIME_SINCE_FLUSH_STATUS' "
      "THEN CAST(VARIABLE_VALUE AS SIGNED) ELSE 0 END), @@datadir "
      "FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN ('THREADS_CONNECTED', "
      "'UPTIME', 'UPTIME_SINCE_FLUSH_STATUS') OR "
      "(LEFT(VARIABLE_NAME, 4) = 'COM_' AND LEFT(VARIABLE_NAME, 9) <> 'COM_SHOW_' AND "
      "VARIABLE_NAME NOT IN {})",
      kCountersMarker, kHarmlessStatements);
}

// A reflected CRC-32 table for `polynomial`.
constexpr std::array<uint32_t, 256> crcTable(uint32_t polynomial) {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? polynomial ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

// The server's CRC32() and CRC32C() of `text`.
constexpr std::array<uint32_t, 256> kCrc32Table = crcTable(0xedb88320);
constexpr std::array<uint32_t, 256> kCrc32cTable = crcTable(0x82f63b78);

uint32_t crc(const std::array<uint32_t, 256>& table, std::string_view text) {
  uint32_t c = 0xffffffff;
  for (char ch : text) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffff;
}

bool isSuiteKind(const std::vector<StateQuery>& queries, std::string_view kind) {
  return std::any_of(queries.begin(), queries.end(),
                     [&](const StateQuery& q) { return q.name == kind; });
}

// What digestStatement computes, from a snapshot's items.
std::string itemDigest(const StateSnapshot& snapshot, const std::vector<StateQuery>& queries) {
  uint64_t count = 0, sumA = 0, sumB = 0;
  std::string item;
  for (const auto& [key, value] : snapshot) {
    const auto& [kind, name] = key;
    if (kind == kSessionItem || excluded(builtInExclusions(), kind, name) ||
        isSuiteKind(queries, kind))
      continue;
    item.assign(kind).append(1, '\x1f').append(name).append(1, '\x1f').append(value);
    ++count;
    sumA += crc(kCrc32Table, item);
    sumB += crc(kCrc32cTable, item);
  }
  return fmt::format("{}:{}:{}", count, sumA, sumB);
}

// The one-column result that starts the rows of the suite's query with this
// number.
constexpr std::string_view kQueryMarker = "vantrel_state_query";

// A suite's query without the statement ends it may carry, so that no empty
// statement follows it.
std::string_view trimmedQuery(std::string_view sql) {
  sql = base::trimSpace(sql);
  while (!sql.empty() && sql.back() == ';') sql = base::trimSpace(sql.substr(0, sql.size() - 1));
  return sql;
}

std::string valueText(const std::optional<std::string>& v) { return v ? *v : "NULL"; }

// Reads the items of the current result set into `snapshot`: the built-in
// kind, name and value columns, or for a suite's query (`query` not null)
// its name as the kind, the first column as the name and the others, tab
// separated, as the value.
base::Status readItems(const base::Context& ctx, mysql::Rows& rows, const StateQuery* query,
                       StateSnapshot& snapshot) {
  std::vector<std::optional<std::string>> values;
  for (;;) {
    VT_ASSIGN(bool more, rows.next(ctx, &values));
    if (!more) return base::ok();
    if (values.empty()) continue;
    std::string kind, name, value;
    if (query != nullptr) {
      kind = query->name;
      name = valueText(values[0]);
      for (size_t i = 1; i < values.size(); ++i) {
        if (i > 1) value += '\t';
        value += valueText(values[i]);
      }
    } else {
      if (values.size() != 3) return base::errorf("state snapshot: {} columns", values.size());
      kind = valueText(values[0]);
      name = valueText(values[1]);
      value = valueText(values[2]);
    }
    if (snapshot.size() >= kMaxSnapshotItems)
      return base::errorf("state snapshot larger than {} items", kMaxSnapshotItems);
    snapshot[{std::move(kind), std::move(name)}] = std::move(value);
  }
}

// The number a marker result carries, or nullopt for any other result.
base::Result<std::optional<size_t>> markerOf(const base::Context& ctx, mysql::Rows& rows) {
  if (rows.columns().size() != 1 || rows.columns()[0].name != kQueryMarker)
    return std::optional<size_t>();
  std::vector<std::optional<std::string>> values;
  VT_ASSIGN(bool got, rows.next(ctx, &values));
  size_t number = 0;
  if (got && values.size() == 1 && values[0]) {
    const std::string& text = *values[0];
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec == std::errc() && end == text.data() + text.size()) return std::optional<size_t>(number);
  }
  return base::Error("state snapshot: a result named like the query marker");
}

// The values of a one-row result (the digest's, the counters'), NULL as
// the text NULL.
base::Result<std::vector<std::string>> readHeadRow(const base::Context& ctx, mysql::Rows& rows,
                                                   size_t columns) {
  std::vector<std::optional<std::string>> values;
  VT_ASSIGN(bool got, rows.next(ctx, &values));
  if (!got || values.size() != columns) return base::Error("state snapshot: no digest row");
  std::vector<std::string> head;
  for (const auto& v : values) head.push_back(valueText(v));
  while (got) {
    VT_ASSIGN(got, rows.next(ctx, &values));
  }
  return head;
}

// One-row results that are no items: their first column's name, their
// column count, and where their rows go, in the order they came.
struct HeadResult {
  std::string_view marker;
  size_t columns = 0;
  std::vector<std::vector<std::string>>* rows = nullptr;
};

// Runs a snapshot's query text and reads its items. When `head` has rows,
// a result whose first column is its marker goes there.
base::Result<StateSnapshot> snapshotOn(const base::Context& ctx, mysql::Connection& conn,
                                       const std::string& sql,
                                       const std::vector<StateQuery>& queries,
                                       HeadResult head = {}) {
  StateSnapshot snapshot;
  const StateQuery* query = nullptr;  // the suite's query whose rows come next
  auto withQuery = [&](const base::Error& err) {
    if (query == nullptr) return err;
    return base::wrapf(err, "state query {}: {}", query->name, err);
  };
  auto rows = conn.query(ctx, sql);
  if (!rows) return withQuery(rows.error());
  for (;;) {
    const std::vector<mysql::ColumnInfo>& columns = (*rows)->columns();
    if (head.rows != nullptr && !columns.empty() && columns[0].name == head.marker) {
      auto read = readHeadRow(ctx, **rows, head.columns);
      if (!read) return read.error();
      head.rows->push_back(std::move(*read));
    } else if (!columns.empty()) {
      auto marker = markerOf(ctx, **rows);
      if (!marker) return withQuery(marker.error());
      if (*marker && **marker < queries.size()) {
        query = &queries[**marker];
      } else if (auto st = readItems(ctx, **rows, query, snapshot); !st) {
        // The connection is closed unread: the caller's close ends it.
        return withQuery(st.error());
      }
    }
    auto more = (*rows)->nextResultSet(ctx);
    if (!more) return withQuery(more.error());
    if (!*more) break;
  }
  return snapshot;
}

void appendSuiteQueries(std::string& sql, const std::vector<StateQuery>& queries) {
  for (size_t i = 0; i < queries.size(); ++i) {
    sql += fmt::format(";\nSELECT {} AS {};\n", i, kQueryMarker);
    sql += trimmedQuery(queries[i].sql);
  }
}

base::Result<std::unique_ptr<mysql::Connection>> connectForSnapshot(
    const base::Context& ctx, const mysql::ConnectionSettings& settings) {
  mysql::ConnectionSettings s = settings;
  s.multiStatements = true;
  s.database.clear();
  return mysql::Connection::connect(ctx, s);
}

}  // namespace

std::string snapshotSql(const std::vector<StateQuery>& queries) {
  std::string sql(kSessionSetup);
  for (const std::string& statement : builtInStatements()) sql += ";\n" + statement;
  appendSuiteQueries(sql, queries);
  return sql;
}

namespace {

// The query text after a case: the digest, the sessions, the suite's queries.
std::string quickSnapshotSql(const std::vector<StateQuery>& queries) {
  std::string sql =
      fmt::format("{};\n{};\n{}", kSessionSetup, digestStatement(), kSessionStatement);
  appendSuiteQueries(sql, queries);
  return sql;
}

base::Result<LaterSnapshot> snapshotAfterCase(const base::Context& ctx, mysql::Connection& conn,
                                              const StateSnapshot& baseline,
                                              const std::vector<StateQuery>& queries,
                                              const std::string& baselineDigest) {
  std::vector<std::vector<std::string>> rows;
  auto fresh = snapshotOn(ctx, conn, quickSnapshotSql(queries), queries, {kDigestMarker, 3, &rows});
  const std::string digest = rows.empty() ? "" : fmt::format("{}", fmt::join(rows[0], ":"));
  // A server error ends the query text and leaves the connection ready: a
  // server that cannot compute the digest (CRC32C is MariaDB 10.8's) is
  // read item by item, and a suite's failing query fails there again, named.
  if (!fresh && mysql::asServerError(fresh.error()) == nullptr) return fresh.error();
  if (!fresh || digest != baselineDigest) {
    VT_ASSIGN(StateSnapshot full, snapshotOn(ctx, conn, snapshotSql(queries), queries));
    return LaterSnapshot{std::move(full), false};
  }
  // The digested items are the baseline's; the sessions and the suite's
  // items were read as they are now.
  LaterSnapshot later{std::move(*fresh), true};
  for (const auto& [key, value] : baseline) {
    if (key.first == kSessionItem || isSuiteKind(queries, key.first)) continue;
    later.snapshot.emplace(key, value);
  }
  return later;
}

}  // namespace

base::Result<LaterSnapshot> snapshotAfterCase(const base::Context& ctx, mysql::Connection& conn,
                                              const StateSnapshot& baseline,
                                              const std::vector<StateQuery>& queries) {
  return snapshotAfterCase(ctx, conn, baseline, queries, itemDigest(baseline, queries));
}

base::Result<StateSnapshot> takeSnapshot(const base::Context& ctx,
                                         const mysql::ConnectionSettings& settings,
                                         const std::vector<StateQuery>& queries) {
  VT_ASSIGN(std::unique_ptr<mysql::Connection> conn, connectForSnapshot(ctx, settings));
  auto snapshot = snapshotOn(ctx, *conn, snapshotSql(queries), queries);
  base::Status closed = conn->close();
  if (!snapshot) return snapshot.error();
  if (!closed) return closed.error();
  return snapshot;
}

base::Result<std::vector<StateChange>> changesAfterCase(
    const base::Context& ctx, const StateSnapshot& baseline,
    const std::vector<StateExclusion>& exclusions, const SnapshotTaker& take,
    base::Duration grace) {
  const base::TimePoint until = base::Clock::now() + grace;
  base::Duration pause = std::chrono::milliseconds(5);
  for (;;) {
    VT_ASSIGN(StateSnapshot after, take(ctx));
    std::vector<StateChange> changes = diffSnapshots(baseline, after, exclusions);
    const base::TimePoint now = base::Clock::now();
    if (!hasNewSession(changes) || now >= until) return changes;
    VT_TRY(ctx.sleep(std::min<base::Duration>(pause, until - now)));
    pause *= 2;
  }
}

namespace {

// The counters' row as marks compare it (empty when they are not to be
// trusted), and the data directory.
struct Counters {
  std::string marks;
  std::string dataDir;
};

constexpr size_t kCountersColumns = 5;

Counters countersOf(const std::vector<std::vector<std::string>>& rows, size_t i) {
  if (i >= rows.size() || rows[i].size() != kCountersColumns) return {};
  const std::vector<std::string>& row = rows[i];
  // The server starts its uptime and the time of the last reset together:
  // a server that never reset its counters has them as they grew.
  auto sinceReset = base::parseInteger(row[3]);
  if (!sinceReset || (row[2] != "0" && *sinceReset < kSecondsAfterReset)) return {};
  return {row[0] + ":" + row[1] + ":" + row[2], row[4]};
}

// With armed marks: the changes when the counters and directories are as
// marked (only the suite's items read again), or nullopt when a snapshot
// must tell. A server error leaves it to the snapshot too. The suite's
// queries run under the session's settings, whose SET counts as a
// statement, so the counters are read again after them and become the
// marks.
base::Result<std::optional<std::vector<StateChange>>> quickLook(const base::Context& ctx,
                                                                mysql::Connection& conn,
                                                                const StateSnapshot& baseline,
                                                                const StateCheckSettings& check,
                                                                StateMarks& marks) {
  using Quick = std::optional<std::vector<StateChange>>;
  std::string sql = countersStatement();
  if (!check.queries.empty()) {
    sql += fmt::format(";\n{}", kSessionSetup);
    appendSuiteQueries(sql, check.queries);
    sql += ";\n" + countersStatement();
  }
  std::vector<std::vector<std::string>> rows;
  auto suiteItems =
      snapshotOn(ctx, conn, sql, check.queries, {kCountersMarker, kCountersColumns, &rows});
  if (!suiteItems) {
    if (mysql::asServerError(suiteItems.error()) != nullptr) return Quick();
    return suiteItems.error();
  }
  const Counters now = countersOf(rows, 0);
  if (now.marks.empty() || now.marks != marks.counters || !directoriesUnchanged(marks.directories))
    return Quick();
  if (!check.queries.empty()) {
    marks.counters = countersOf(rows, 1).marks;
    if (marks.counters.empty()) return Quick();
  }
  StateSnapshot current = std::move(*suiteItems);
  for (const auto& [key, value] : baseline) {
    if (!isSuiteKind(check.queries, key.first)) current.emplace(key, value);
  }
  return Quick(diffSnapshots(baseline, current, check.exclusions));
}

// Marks the instance as a check that found nothing leaves it, on the
// check's connection (whose own statements are in the counters already and
// stay there when it closes). Leaves the marks disarmed when the server is
// not local or a directory changed too recently to tell a later change.
base::Status arm(const base::Context& ctx, mysql::Connection& conn,
                 const mysql::ConnectionSettings& settings, StateMarks& marks) {
  marks = StateMarks{{}, {}, marks.quickChecks};
  if (settings.network != "unix") return base::ok();
  std::vector<std::vector<std::string>> rows;
  auto read =
      snapshotOn(ctx, conn, countersStatement(), {}, {kCountersMarker, kCountersColumns, &rows});
  if (!read) {
    if (mysql::asServerError(read.error()) != nullptr) return base::ok();
    return read.error();
  }
  Counters counters = countersOf(rows, 0);
  auto dirs =
      markDirectories(counters.dataDir, std::chrono::system_clock::now().time_since_epoch());
  if (counters.marks.empty() || !dirs) return base::ok();
  marks.counters = std::move(counters.marks);
  marks.directories = std::move(*dirs);
  return base::ok();
}

bool holdsSessions(const StateSnapshot& snapshot) {
  return std::any_of(snapshot.begin(), snapshot.end(),
                     [](const auto& item) { return item.first.first == kSessionItem; });
}

}  // namespace

base::Result<std::vector<StateChange>> checkInstanceState(const base::Context& ctx,
                                                          const mysql::ConnectionSettings& settings,
                                                          const StateSnapshot& baseline,
                                                          const StateCheckSettings& check,
                                                          StateMarks& marks) {
  VT_ASSIGN(std::unique_ptr<mysql::Connection> conn, connectForSnapshot(ctx, settings));
  auto changes = [&]() -> base::Result<std::vector<StateChange>> {
    if (marks.armed()) {
      VT_ASSIGN(auto quick, quickLook(ctx, *conn, baseline, check, marks));
      if (quick) {
        ++marks.quickChecks;
        if (!quick->empty()) marks = StateMarks{{}, {}, marks.quickChecks};
        return std::move(*quick);
      }
    }
    const std::string digest = itemDigest(baseline, check.queries);
    VT_ASSIGN(std::vector<StateChange> found,
              changesAfterCase(ctx, baseline, check.exclusions,
                               [&](const base::Context& c) -> base::Result<StateSnapshot> {
                                 VT_ASSIGN(
                                     LaterSnapshot later,
                                     snapshotAfterCase(c, *conn, baseline, check.queries, digest));
                                 return std::move(later.snapshot);
                               }));
    marks = StateMarks{{}, {}, marks.quickChecks};
    if (found.empty() && !holdsSessions(baseline)) VT_TRY(arm(ctx, *conn, settings, marks));
    return found;
  }();
  if (!changes) marks = StateMarks{{}, {}, marks.quickChecks};
  base::Status closed = conn->close();
  if (!changes) return changes.error();
  if (!closed) return closed.error();
  return changes;
}

base::Result<std::vector<StateChange>> checkInstanceState(const base::Context& ctx,
                                                          const mysql::ConnectionSettings& settings,
                                                          const StateSnapshot& baseline,
                                                          const StateCheckSettings& check) {
  StateMarks none;
  return checkInstanceState(ctx, settings, baseline, check, none);
}

}  // namespace vantrel::driver
