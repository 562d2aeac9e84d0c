// Requirement rules: a suite's statement that sourcing a given include needs
// a condition the server must meet, checked by a query, else the case is
// skipped. An include such as "include/have_debug.inc" can then mean "needs
// a debug build" although the file itself checks nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace vantrel::casescript {

struct Interpreter;

struct RequirementRule {
  std::string include;  // the sourced file, as a path under the test root
  std::string query;    // its first value true or 1 means the condition holds
  std::string skip;     // the reason the case is skipped when it does not
};

// True when `sourced` (a `source` argument after expansion) names the rule's
// include: the same path once cleaned, or a path ending in "/" and the
// include ("../include/have_debug.inc" names "include/have_debug.inc").
bool namesInclude(std::string_view sourced, std::string_view include);

// True when a requirement query's first value says yes: "1" or "true" in any
// letter case (an integer other than 0 counts too).
bool satisfiedValue(std::string_view value);

// Checks the rules that name `sourced`, each once per case (the outcome is
// kept in the interpreter): runs the rule's query on the current session and
// returns a SkipError with the rule's reason when the first value is not
// true, or when the query fails (the reason then names the error).
base::Status checkRequirements(Interpreter& in, const base::Context& ctx, std::string_view sourced);

}  // namespace vantrel::casescript
