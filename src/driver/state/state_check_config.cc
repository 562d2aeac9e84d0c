/*
 * Turns the check-state keys of the YAML file into a StateCheckSettings. The caller asks
 * isStateCheckKey whether a key belongs here, then hands its value to decodeStateCheckKey, which
 * passes it to that key's decoder. Each decoder writes just its own member of the settings and
 * returns an error that names the line where the value's position is known. checkExclusionKinds
 * has to run after all keys are decoded, because an exclusion may name a query that stands further
 * down.
 */
#include "driver/state/state_check_config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text.h"

namespace vantrel::driver {
namespace {

constexpr std::string_view kMode = "check-state";
constexpr std::string_view kQueries = "check-state-queries";
constexpr std::string_view kExclude = "check-state-exclude";
constexpr std::string_view kRestore = "check-state-restore";

// The exclusion kind that names the "global" items.
constexpr std::string_view kVariableKind = "variable";

base::Error atLine(const YAML::Node& node, std::string_view what) {
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return base::Error(std::string(what));
  return base::errorf("line {}: {}", mark.line + 1, what);
}

bool isNull(const YAML::Node& node) {
  // IsDefined comes first because Type() throws on an invalid node.
  return !node.IsDefined() || node.Type() == YAML::NodeType::Null;
}

base::Result<std::string> scalar(const YAML::Node& node, std::string_view what) {
  // Null is not a scalar, so a query name with nothing after it fails here. A number passes as the
  // text it was written in.
  if (!node.IsScalar()) return atLine(node, fmt::format("{} must be text", what));
  return node.Scalar();
}

bool validQueryName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool builtInKind(std::string_view kind) {
  const std::vector<std::string>& kinds = builtInItemKinds();
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

base::Status decodeMode(const YAML::Node& value, StateCheckSettings& dest) {
  // A value that is no scalar becomes empty text, which matches no mode and so ends in the error
  // below.
  const std::string text = value.IsScalar() ? value.Scalar() : "";
  if (text == "fail") {
    dest.mode = StateCheckMode::kFail;
  } else if (text == "warn") {
    dest.mode = StateCheckMode::kWarn;
  } else if (text == "off") {
    dest.mode = StateCheckMode::kOff;
  } else {
    return atLine(value, fmt::format("{} must be fail, warn or off, not {}", kMode,
                                     value.IsScalar() ? base::quote(text) : "a collection"));
  }
  return base::ok();
}

base::Status decodeQueries(const YAML::Node& value, StateCheckSettings& dest) {
  // Clearing first makes a second decode replace the earlier queries instead of adding to them,
  // and makes a null value mean none.
  dest.queries.clear();
  if (isNull(value)) return base::ok();
  if (!value.IsMap())
    return atLine(value, fmt::format("{} must be a mapping of names to SQL", kQueries));
  std::set<std::string> seen;
  for (const auto& pair : value) {
    VT_ASSIGN(std::string name, scalar(pair.first, fmt::format("a {} name", kQueries)));
    // "variable" has valid letters but is reserved: decodeExclusions rewrites it to "global", so
    // an exclusion could never reach a query of that name.
    if (!validQueryName(name) || name == kVariableKind) {
      return atLine(pair.first, fmt::format("{} name {} must be lower-case letters, digits, _ and -"
                                            " (and not \"variable\")",
                                            kQueries, base::quote(name)));
    }
    // The name becomes the items' kind, and snapshots are keyed by kind and name, so a query
    // called "table" would mix its rows with the real tables.
    if (builtInKind(name))
      return atLine(pair.first,
                    fmt::format("{} name {} is a built-in kind", kQueries, base::quote(name)));
    if (!seen.insert(name).second)
      return atLine(pair.first, fmt::format("{} name {} repeated", kQueries, base::quote(name)));
    VT_ASSIGN(std::string sql, scalar(pair.second, fmt::format("{} {}", kQueries, name)));
    // Trimming serves this test alone; the SQL is stored as written.
    if (base::trimSpace(sql).empty())
      return atLine(pair.second, fmt::format("{} {} is empty", kQueries, name));
    // The moves come last because the messages above still use the name.
    dest.queries.push_back({std::move(name), std::move(sql)});
  }
  return base::ok();
}

base::Status decodeExclusions(const YAML::Node& value, StateCheckSettings& dest) {
  dest.exclusions.clear();
  if (isNull(value)) return base::ok();
  auto malformed = [&](const YAML::Node& at) {
    return atLine(at, fmt::format("each {} entry is one kind and a pattern, such as database: mtr",
                                  kExclude));
  };
  if (!value.IsSequence()) return malformed(value);
  for (const auto& entry : value) {
    if (!entry.IsMap() || entry.size() != 1) return malformed(entry);
    // The size check above guarantees that there is a first pair to read.
    const auto pair = *entry.begin();
    if (!pair.first.IsScalar() || !pair.second.IsScalar()) return malformed(entry);
    std::string kind = pair.first.Scalar();
    // Items carry the kind "global", so "variable: innodb_*" is stored as global with innodb_*.
    // Other kinds are stored unchecked until checkExclusionKinds.
    if (kind == kVariableKind) kind = std::string(kGlobalItem);
    dest.exclusions.push_back({std::move(kind), pair.second.Scalar()});
  }
  return base::ok();
}

base::Status decodeRestore(const YAML::Node& value, StateCheckSettings& dest) {
  const std::string text = value.IsScalar() ? value.Scalar() : "";
  // Just these spellings count; "yes", "on" or "1" is an error.
  if (text == "true" || text == "True" || text == "TRUE") {
    dest.restore = true;
  } else if (text == "false" || text == "False" || text == "FALSE") {
    dest.restore = false;
  } else {
    return atLine(value, fmt::format("{} must be true or false, not {}", kRestore,
                                     value.IsScalar() ? base::quote(text) : "a collection"));
  }
  return base::ok();
}

}  // namespace

bool isStateCheckKey(std::string_view key) {
  return key == kMode || key == kQueries || key == kExclude || key == kRestore;
}

base::Status decodeStateCheckKey(std::string_view key, const YAML::Node& value,
                                 StateCheckSettings& dest) {
  if (key == kMode) return decodeMode(value, dest);
  if (key == kQueries) return decodeQueries(value, dest);
  if (key == kRestore) return decodeRestore(value, dest);
  // Any key not matched above lands here, so callers must test isStateCheckKey first.
  return decodeExclusions(value, dest);
}

base::Status checkExclusionKinds(const StateCheckSettings& settings) {
  for (const StateExclusion& e : settings.exclusions) {
    if (builtInKind(e.kind)) continue;
    if (std::any_of(settings.queries.begin(), settings.queries.end(),
                    [&](const StateQuery& q) { return q.name == e.kind; }))
      continue;
    std::string known;
    // "global" is accepted as a kind but left out of this list, which offers "variable" in its
    // place.
    for (const std::string& k : builtInItemKinds())
      if (k != kGlobalItem) known += k + ", ";
    return base::errorf("{}: unknown kind {} ({}{}, or a {} name)", kExclude, base::quote(e.kind),
                        known, kVariableKind, kQueries);
  }
  return base::ok();
}

}  // namespace vantrel::driver
