/*
 * Compares two snapshots and words the differences for reports. diffSnapshots walks both sorted
 * maps side by side, drops what the built-in or the suite's exclusions match, and sorts the rest
 * into report order. changeText words a single change, and leftBehindText and leftBehindLines
 * build the short message and the full list from it. The list of built-in kinds also sets the
 * report order, so its sequence matters.
 */
#include "driver/state/state_diff.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/ascii.h"
#include "driver/text/visible_text.h"

namespace vantrel::driver {
namespace {

// The place of a kind in reports: built-in kinds first, in their order.
size_t kindRank(std::string_view kind) {
  const std::vector<std::string>& kinds = builtInItemKinds();
  // A kind not in the list gives the list's size, 18, which puts a suite's own kinds after
  // "server" at 17.
  return size_t(std::find(kinds.begin(), kinds.end(), kind) - kinds.begin());
}

bool reportOrder(const StateChange& a, const StateChange& b) {
  const size_t ra = kindRank(a.kind), rb = kindRank(b.kind);
  if (ra != rb) return ra < rb;
  // Two suite kinds share the same rank, so their names decide.
  if (a.kind != b.kind) return a.kind < b.kind;
  return a.name < b.name;
}

// The database part of an object's name ("test" of "test.t1").
std::string_view databaseOf(std::string_view name) { return name.substr(0, name.find('.')); }

bool shownValue(std::string_view value) {
  // The limit counts bytes, not characters: 60 bytes are shown, 61 are not.
  return value.size() <= kShownValueBytes && value.find('\n') == std::string_view::npos;
}

std::string valueText(std::string_view value) { return value.empty() ? "''" : std::string(value); }

}  // namespace

const std::vector<std::string>& builtInItemKinds() {
  // kindRank uses the positions here. A new kind whose names start with a database also belongs in
  // inDatabaseKind, or excluding the database would miss it.
  static const std::vector<std::string> kinds = {
      "database", "table",        "view",    "sequence", "procedure", "function",
      "package",  "package body", "trigger", "event",    "user",      "role",
      "grant",    "global",       "session", "plugin",   "udf",       "server"};
  return kinds;
}

bool inDatabaseKind(std::string_view kind) {
  return kind == "table" || kind == "view" || kind == "sequence" || kind == "procedure" ||
         kind == "function" || kind == "package" || kind == "package body" || kind == "trigger" ||
         kind == "event";
}

const std::vector<StateExclusion>& builtInExclusions() {
  static const std::vector<StateExclusion> list = {
      {"global", "gtid_binlog_pos"},
      {"global", "gtid_binlog_state"},
      {"global", "gtid_current_pos"},
      {"global", "gtid_slave_pos"},
  };
  return list;
}

bool globMatches(std::string_view pattern, std::string_view text) {
  // Greedy matching that backs up to the last '*': linear in practice and
  // never worse than pattern × text, whatever the input.
  size_t p = 0, t = 0;
  // starP is the last '*' seen, npos while there is none; starT is where the text after that
  // star's run is currently tried.
  size_t starP = std::string_view::npos, starT = 0;
  while (t < text.size()) {
    // The star is tested before plain characters, or a '*' in the text would use it up as a
    // literal.
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (p < pattern.size() &&
               (pattern[p] == '?' || base::asciiLower(pattern[p]) == base::asciiLower(text[t]))) {
      ++p;
      ++t;
    } else if (starP != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes behind it. With
      // "a*c" on "abcbc", the first c matches but text remains, so the star grows to "bcb" and the
      // final c completes the match.
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars may match nothing, so "innodb_*" also matches "innodb_"; any other leftover
  // pattern is a failure.
  return p == pattern.size();
}

bool excluded(const std::vector<StateExclusion>& exclusions, std::string_view kind,
              std::string_view name) {
  for (const StateExclusion& e : exclusions) {
    // An exclusion of the item's own kind is matched against the whole name, such as "test.t1".
    // The database test below takes just the part before the first dot, so "database: mtr" also
    // covers table mtr.t1.
    if (e.kind == kind && globMatches(e.pattern, name)) return true;
    if (e.kind == kDatabaseItem && inDatabaseKind(kind) && globMatches(e.pattern, databaseOf(name)))
      return true;
  }
  return false;
}

std::vector<StateChange> diffSnapshots(const StateSnapshot& baseline, const StateSnapshot& after,
                                       const std::vector<StateExclusion>& exclusions) {
  auto left = [&](const std::pair<std::string, std::string>& key) {
    return !excluded(builtInExclusions(), key.first, key.second) &&
           !excluded(exclusions, key.first, key.second);
  };
  std::vector<StateChange> changes;
  // Both maps are ordered by the same key: one merge pass.
  auto b = baseline.begin();
  auto a = after.begin();
  while (b != baseline.end() || a != after.end()) {
    // The end checks come before the comparison so that no end iterator is read. As both maps are
    // sorted, a baseline key smaller than the current later key cannot appear further on, so the
    // item is gone.
    if (a == after.end() || (b != baseline.end() && b->first < a->first)) {
      // A session that ended is nothing left behind.
      if (b->first.first != kSessionItem && left(b->first))
        changes.push_back(
            {StateChange::What::kRemoved, b->first.first, b->first.second, b->second, ""});
      ++b;
    } else if (b == baseline.end() || a->first < b->first) {
      if (left(a->first))
        changes.push_back(
            {StateChange::What::kAdded, a->first.first, a->first.second, "", a->second});
      ++a;
    } else {
      // A session's value only describes it (its command changes as it runs).
      if (a->second != b->second && a->first.first != kSessionItem && left(a->first))
        changes.push_back(
            {StateChange::What::kChanged, a->first.first, a->first.second, b->second, a->second});
      // The keys are equal here, so both sides advance together, whether or not a change was
      // recorded.
      ++a;
      ++b;
    }
  }
  // The merge yields kinds alphabetically, "event" before "table", while reports want tables
  // first.
  std::stable_sort(changes.begin(), changes.end(), reportOrder);
  return changes;
}

bool hasNewSession(const std::vector<StateChange>& changes) {
  // This sees changes after exclusion, so a session the suite excludes does not count.
  return std::any_of(changes.begin(), changes.end(), [](const StateChange& c) {
    return c.kind == kSessionItem && c.what == StateChange::What::kAdded;
  });
}

std::string changeText(const StateChange& c) {
  const std::string item = c.kind + " " + c.name;
  switch (c.what) {
    case StateChange::What::kAdded:
      // An added session shows its value, which tells whose it is; other added items show just
      // kind and name.
      if (c.kind == kSessionItem && !c.after.empty()) return item + " (" + c.after + ")";
      return item;
    case StateChange::What::kRemoved:
      return item + " removed";
    case StateChange::What::kChanged:
      // Both values must be showable: a short one replaced by a long one gives just "changed".
      if (shownValue(c.before) && shownValue(c.after))
        return fmt::format("{} {} → {}", item, valueText(c.before), valueText(c.after));
      return item + " changed";
  }
  return item;
}

std::string leftBehindText(const std::vector<StateChange>& changes) {
  if (changes.empty()) return "";
  std::string out = "left behind: ";
  // With 25 changes, 20 are named and the text ends in "; and 5 more".
  const size_t shown = std::min(changes.size(), kChangesShown);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += "; ";
    out += visibleName(changeText(changes[i]));
  }
  if (shown < changes.size()) out += fmt::format("; and {} more", changes.size() - shown);
  return out;
}

std::string leftBehindLines(const std::vector<StateChange>& changes) {
  std::string out;
  // The line feed is added after visibleName has escaped the text, so it stays a real line end.
  // Unlike leftBehindText, nothing is cut off here.
  for (const StateChange& c : changes) out += visibleName(changeText(c)) + "\n";
  return out;
}

}  // namespace vantrel::driver
