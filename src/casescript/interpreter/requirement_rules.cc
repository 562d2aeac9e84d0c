/*
 * Decides whether a case may source a file, by running the query of each rule that names it and
 * skipping the case at the first rule that does not hold. Outcomes are kept in requirementsMet
 * under the rule's index, so the list of rules must keep its order while a case runs.
 */
#include "casescript/interpreter/requirement_rules.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/paths.h"
#include "base/text.h"
#include "casescript/interpreter/interpreter.h"
#include "casescript/interpreter/query_values.h"
#include "casescript/script/script_errors.h"

namespace vantrel::casescript {

bool namesInclude(std::string_view sourced, std::string_view include) {
  const std::string path = base::cleanPath(sourced);
  const std::string wanted = base::cleanPath(include);
  // The added "/" makes the match start at a whole path component: "myinclude/a.inc" does not name
  // "include/a.inc".
  return path == wanted || path.ends_with("/" + wanted);
}

bool satisfiedValue(std::string_view value) {
  value = base::trimSpace(value);
  if (base::equalFold(value, "true")) return true;
  auto number = base::parseInteger(value);
  return number && *number != 0;
}

base::Status checkRequirements(Interpreter& in, const base::Context& ctx,
                               std::string_view sourced) {
  for (size_t i = 0; i < in.requirements.size(); ++i) {
    const RequirementRule& rule = in.requirements[i];
    if (!namesInclude(sourced, rule.include)) continue;
    auto known = in.requirementsMet.find(i);
    if (known == in.requirementsMet.end()) {
      base::Result<std::string> row = readValue(in, ctx, rule.query, "", 1);
      // A failed query returns before the emplace below, so no outcome is remembered for it.
      if (!row) {
        // A run that is ending says so, not that a requirement failed.
        if (auto err = ctx.err()) return *err;
        return skipError(
            fmt::format("{} (requirement query failed: {})", rule.skip, row.error().text()));
      }
      // Columns arrive joined by tabs and only the first counts: "1", tab, "x" is judged as "1".
      // Without a tab, find gives npos and the whole row is taken.
      const std::string_view first = std::string_view(*row).substr(0, row->find('\t'));
      known = in.requirementsMet.emplace(i, satisfiedValue(first)).first;
    }
    if (!known->second) return skipError(rule.skip);
  }
  return base::ok();
}

}  // namespace vantrel::casescript
