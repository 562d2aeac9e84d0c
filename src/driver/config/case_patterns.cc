#include "driver/config/case_patterns.h"

#include <fnmatch.h>

namespace vantrel::driver {

bool isCasePattern(std::string_view selector) {
  return selector.find_first_of("*?[\\") != std::string_view::npos;
}

std::vector<size_t> matchingCases(const std::string& pattern,
                                  const std::vector<std::string>& names) {
  std::vector<size_t> matched;
  for (size_t i = 0; i < names.size(); ++i) {
    // A name holding a NUL byte cannot be a file name; the C string would
    // end there anyway.
    if (::fnmatch(pattern.c_str(), names[i].c_str(), 0) == 0) matched.push_back(i);
  }
  return matched;
}

}  // namespace vantrel::driver
