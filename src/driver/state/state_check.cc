#include "driver/state/state_check.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "mysql/connection.h"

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

// Each statement returns (kind, name, value) rows.
std::vector<std::string> builtInStatements() {
  const std::string sys(kSystemDatabases);
  return {
      "SELECT 'database', SCHEMA_NAME, DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA",
      "SELECT CASE TABLE_TYPE WHEN 'VIEW' THEN 'view' WHEN 'SEQUENCE' THEN 'sequence' "
      "ELSE 'table' END, CONCAT(TABLE_SCHEMA, '.', TABLE_NAME), '' "
      "FROM information_schema.TABLES WHERE TABLE_SCHEMA NOT IN " +
          sys,
      "SELECT LOWER(type), CONCAT(db, '.', name), '' FROM mysql.proc WHERE db NOT IN " + sys,
      // A trigger lives in its table's database; the server looks triggers
      // up by their table, so filtering on the table's database is cheaper.
      "SELECT 'trigger', CONCAT(TRIGGER_SCHEMA, '.', TRIGGER_NAME), '' "
      "FROM information_schema.TRIGGERS WHERE EVENT_OBJECT_SCHEMA NOT IN " +
          sys,
      "SELECT 'event', CONCAT(db, '.', name), status FROM mysql.event",
      // A role has no host; its entry says so in its privileges.
      "SELECT IF(JSON_EXTRACT(Priv, '$.is_role') = 'true', 'role', 'user'), "
      "IF(JSON_EXTRACT(Priv, '$.is_role') = 'true', User, CONCAT(User, '@', Host)), Priv "
      "FROM mysql.global_priv",
      // Grants, one privilege per item, to user@host as the user items say.
      "SELECT 'grant', CONCAT(PRIVILEGE_TYPE, ' on ', TABLE_SCHEMA, '.* to ', "
      "REPLACE(GRANTEE, '''', '')), IS_GRANTABLE FROM information_schema.SCHEMA_PRIVILEGES",
      "SELECT 'grant', CONCAT(PRIVILEGE_TYPE, ' on ', TABLE_SCHEMA, '.', TABLE_NAME, ' to ', "
      "REPLACE(GRANTEE, '''', '')), IS_GRANTABLE FROM information_schema.TABLE_PRIVILEGES",
      "SELECT 'grant', CONCAT(PRIVILEGE_TYPE, '(', COLUMN_NAME, ') on ', TABLE_SCHEMA, '.', "
      "TABLE_NAME, ' to ', REPLACE(GRANTEE, '''', '')), IS_GRANTABLE "
      "FROM information_schema.COLUMN_PRIVILEGES",
      "SELECT 'grant', CONCAT(Proc_priv, ' on ', LOWER(Routine_type), ' ', Db, '.', "
      "Routine_name, ' to ', User, '@', Host), '' FROM mysql.procs_priv",
      "SELECT 'grant', CONCAT('role ', Role, ' to ', User, '@', Host), Admin_option "
      "FROM mysql.roles_mapping",
      "SELECT 'grant', CONCAT('proxy ', Proxied_user, '@', Proxied_host, ' to ', User, '@', "
      "Host), With_grant FROM mysql.proxies_priv",
      "SELECT 'server', Server_name, CONCAT_WS(' ', Wrapper, Host, Port, Db, Owner) "
      "FROM mysql.servers",
      "SELECT 'plugin', PLUGIN_NAME, PLUGIN_STATUS FROM information_schema.PLUGINS",
      "SELECT 'udf', name, dl FROM mysql.func",
      "SELECT 'global', LOWER(VARIABLE_NAME), VARIABLE_VALUE "
      "FROM information_schema.GLOBAL_VARIABLES",
      "SELECT 'session', ID, CONCAT_WS(' ', USER, COMMAND, LEFT(INFO, 60)) "
      "FROM information_schema.PROCESSLIST "
      "WHERE ID <> CONNECTION_ID() AND COMMAND <> 'Daemon'",
  };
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

base::Result<StateSnapshot> snapshotOn(const base::Context& ctx, mysql::Connection& conn,
                                       const std::string& sql,
                                       const std::vector<StateQuery>& queries) {
  StateSnapshot snapshot;
  const StateQuery* query = nullptr;  // the suite's query whose rows come next
  auto withQuery = [&](const base::Error& err) {
    if (query == nullptr) return err;
    return base::wrapf(err, "state query {}: {}", query->name, err);
  };
  auto rows = conn.query(ctx, sql);
  if (!rows) return withQuery(rows.error());
  for (;;) {
    if (!(*rows)->columns().empty()) {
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
  for (size_t i = 0; i < queries.size(); ++i) {
    sql += fmt::format(";\nSELECT {} AS {};\n", i, kQueryMarker);
    sql += trimmedQuery(queries[i].sql);
  }
  return sql;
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

base::Result<std::vector<StateChange>> checkInstanceState(const base::Context& ctx,
                                                          const mysql::ConnectionSettings& settings,
                                                          const StateSnapshot& baseline,
                                                          const StateCheckSettings& check) {
  VT_ASSIGN(std::unique_ptr<mysql::Connection> conn, connectForSnapshot(ctx, settings));
  const std::string sql = snapshotSql(check.queries);
  auto changes = changesAfterCase(ctx, baseline, check.exclusions, [&](const base::Context& c) {
    return snapshotOn(c, *conn, sql, check.queries);
  });
  base::Status closed = conn->close();
  if (!changes) return changes.error();
  if (!closed) return closed.error();
  return changes;
}

}  // namespace vantrel::driver
