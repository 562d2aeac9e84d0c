#include "instance/parameters.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/ascii.h"
#include "base/text.h"

namespace vantrel::instance {
namespace {

// A name of these characters, alone (a switch such as "loose-innodb") or with
// a value of printable characters without spaces. Each parameter is one
// argument of the server's command line, never read by a shell, so quotes,
// "=", "%" and "," in a value are plain characters; a name cannot begin with
// "-", so a parameter never reads as another option.
const RE2& parameterPattern() {
  static const RE2 pattern("^[A-Za-z_][A-Za-z0-9_.-]*(=[!-~]+)?$");
  return pattern;
}

std::string_view nameOf(std::string_view parameter) {
  return parameter.substr(0, parameter.find('='));
}

using base::equalFold;

}  // namespace

const std::vector<std::string>& defaultParameters() {
  static const std::vector<std::string> defaults = {"mysql_port_mode=random", "cpu_count=2",
                                                    "memory_budget=2G", "datafile_size=1G",
                                                    "log_disk_size=2G"};
  return defaults;
}

bool validParameter(std::string_view parameter) {
  return RE2::FullMatch(re2::StringPiece(parameter.data(), parameter.size()), parameterPattern());
}

base::Result<std::vector<std::string>> mergeParameters(const std::vector<std::string>& user) {
  std::vector<std::string> merged = defaultParameters();
  for (const std::string& p : user) {
    if (!validParameter(p)) {
      return base::errorf("invalid dovrix parameter {}, expected name=value", base::quote(p));
    }
    std::string_view name = nameOf(p);
    auto same = std::find_if(merged.begin(), merged.end(),
                             [&](const std::string& e) { return equalFold(nameOf(e), name); });
    if (same != merged.end()) {
      *same = p;
    } else {
      merged.push_back(p);
    }
  }
  return merged;
}

}  // namespace vantrel::instance
