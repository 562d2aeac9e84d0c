#include "driver/state/state_restore.h"

#include <algorithm>
#include <memory>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mysql/connection.h"

namespace vantrel::driver {
namespace {

// An identifier in backquotes, any backquote doubled.
std::string quotedName(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

// A string literal; the session runs with no SQL mode, so backslashes
// escape as well as quotes.
std::string quotedText(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    if (c == '\0') {
      out += "\\0";
      continue;
    }
    out += c;
  }
  return out + "'";
}

// "db.object" split where it can only be meant one way: exactly one dot.
// The snapshot joins the two with a dot, so a second one makes the split a
// guess, and a guess could name another object.
std::optional<std::pair<std::string, std::string>> splitQualified(const std::string& name) {
  const size_t dot = name.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size() ||
      name.find('.', dot + 1) != std::string::npos)
    return std::nullopt;
  return std::pair{name.substr(0, dot), name.substr(dot + 1)};
}

// "user@host" split at its last "@" (a host has none).
std::optional<std::pair<std::string, std::string>> splitAccount(const std::string& name) {
  const size_t at = name.rfind('@');
  if (at == std::string::npos) return std::nullopt;
  return std::pair{name.substr(0, at), name.substr(at + 1)};
}

// A global's value as SQL: numbers bare (numeric variables refuse text),
// anything else as text.
std::string valueLiteral(const std::string& value) {
  const bool numeric = !value.empty() && value.size() <= 20 &&
                       std::all_of(value.begin() + (value[0] == '-' ? 1 : 0), value.end(),
                                   [](char c) { return c >= '0' && c <= '9'; }) &&
                       value != "-";
  return numeric ? value : quotedText(value);
}

bool validVariableName(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::optional<std::string> dropObject(const StateChange& change) {
  static const std::vector<std::pair<std::string_view, std::string_view>> kDrops = {
      {"table", "DROP TABLE"},
      {"view", "DROP VIEW"},
      {"sequence", "DROP SEQUENCE"},
      {"procedure", "DROP PROCEDURE"},
      {"function", "DROP FUNCTION"},
      {"package", "DROP PACKAGE"},
      {"package body", "DROP PACKAGE BODY"},
      {"trigger", "DROP TRIGGER"},
      {"event", "DROP EVENT"}};
  for (const auto& [kind, drop] : kDrops) {
    if (change.kind != kind) continue;
    auto parts = splitQualified(change.name);
    if (!parts) return std::nullopt;
    return fmt::format("{} {}.{}", drop, quotedName(parts->first), quotedName(parts->second));
  }
  return std::nullopt;
}

// The order in which changes are put back.
int stage(const StateChange& change) {
  if (change.kind == kSessionItem) return 0;
  if (inDatabaseKind(change.kind)) return 1;
  if (change.kind == kDatabaseItem) return 2;
  if (change.kind == "user" || change.kind == "role") return 3;
  return 4;
}

}  // namespace

std::optional<std::string> restoreStatement(const StateChange& change, const std::string& runUser) {
  using What = StateChange::What;
  if (change.kind == kSessionItem) {
    // The session's value is "<user> <command> <statement>".
    const std::string user = change.after.substr(0, change.after.find(' '));
    const bool digits =
        !change.name.empty() && std::all_of(change.name.begin(), change.name.end(),
                                            [](char c) { return c >= '0' && c <= '9'; });
    if (change.what != What::kAdded || user != runUser || !digits) return std::nullopt;
    return "KILL CONNECTION " + change.name;
  }
  if (change.kind == kGlobalItem) {
    if (change.what != What::kChanged || !validVariableName(change.name)) return std::nullopt;
    return fmt::format("SET GLOBAL {} = {}", change.name, valueLiteral(change.before));
  }
  // Everything else only when the case created it.
  if (change.what != What::kAdded) return std::nullopt;
  if (change.kind == kDatabaseItem) return "DROP DATABASE " + quotedName(change.name);
  if (change.kind == "user") {
    auto account = splitAccount(change.name);
    if (!account) return std::nullopt;
    return fmt::format("DROP USER {}@{}", quotedText(account->first), quotedText(account->second));
  }
  if (change.kind == "role") return "DROP ROLE " + quotedName(change.name);
  return dropObject(change);
}

base::Result<RestoreOutcome> restoreChanges(const base::Context& ctx,
                                            const mysql::ConnectionSettings& settings,
                                            const std::vector<StateChange>& changes) {
  RestoreOutcome outcome;
  std::vector<const StateChange*> ordered;
  std::set<std::string> droppedDatabases;
  for (const StateChange& c : changes) {
    ordered.push_back(&c);
    if (c.kind == kDatabaseItem && c.what == StateChange::What::kAdded)
      droppedDatabases.insert(c.name);
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const StateChange* a, const StateChange* b) {
    return stage(*a) < stage(*b);
  });

  mysql::ConnectionSettings s = settings;
  s.multiStatements = false;
  s.database.clear();
  VT_ASSIGN(std::unique_ptr<mysql::Connection> conn, mysql::Connection::connect(ctx, s));
  // No SQL mode: names and literals read the same whatever the case set.
  base::Status ready = conn->exec(ctx, "SET SESSION sql_mode = '', SESSION max_statement_time = 0");
  for (const StateChange* c : ordered) {
    const std::string named = changeText(*c);
    // Objects inside a database that goes are dropped with it.
    if (inDatabaseKind(c->kind)) {
      auto parts = splitQualified(c->name);
      if (parts && droppedDatabases.count(parts->first) != 0 &&
          c->what == StateChange::What::kAdded) {
        outcome.putBack.push_back(named);
        continue;
      }
    }
    const std::optional<std::string> statement = restoreStatement(*c, settings.user);
    if (!statement) {
      outcome.left.push_back(named);
      continue;
    }
    base::Status done = ready ? conn->exec(ctx, *statement) : ready;
    if (done) {
      outcome.putBack.push_back(named);
    } else {
      if (ctx.done()) break;
      outcome.left.push_back(named + " (" + done.error().text() + ")");
    }
  }
  base::Status closed = conn->close();
  if (auto err = ctx.err()) return *err;
  (void)closed;  // what was put back stands; the next check looks again
  return outcome;
}

std::string restoreNote(const RestoreOutcome& outcome) {
  std::string note;
  if (!outcome.putBack.empty())
    note += fmt::format(" (put back: {})", fmt::join(outcome.putBack, "; "));
  if (!outcome.left.empty())
    note += fmt::format(" (not put back: {})", fmt::join(outcome.left, "; "));
  return note;
}

}  // namespace vantrel::driver
