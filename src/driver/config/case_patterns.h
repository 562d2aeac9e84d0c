// Shell-style patterns in case selectors: "inv.*", "*partition*", "a?.x".
//
// A selector holding *, ? or [ (or a backslash, which makes the next
// character literal) is a pattern. It is matched with fnmatch(3), without
// FNM_PATHNAME so that "*" also spans the "/" of nested suite names, against
// the names of all cases of the test root, in discovery order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::driver {

// True when `selector` is a pattern rather than a case name or a suite.
bool isCasePattern(std::string_view selector);

// The indexes of the names in `names` that `pattern` matches, in order.
std::vector<size_t> matchingCases(const std::string& pattern,
                                  const std::vector<std::string>& names);

}  // namespace vantrel::driver
