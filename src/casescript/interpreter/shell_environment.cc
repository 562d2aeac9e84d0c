/*
 * Builds the environment list of a step in a sorted map, so a name set twice yields one entry and
 * the output order is stable. The runner's settings go in first, then the script's variables,
 * which the reserved list keeps from replacing them.
 */
#include "casescript/interpreter/shell_environment.h"

#include <array>
#include <cstdlib>
#include <map>
#include <string_view>

#include "base/ascii.h"

namespace vantrel::casescript {
namespace {

// Taken from the runner's environment when set there.
constexpr std::array<std::string_view, 9> kInherited = {
    "PATH", "LANG", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LC_COLLATE", "TZ", "USER", "LOGNAME"};

// Names a script variable never sets in a step's environment: the runner's
// own, and those that change how the shell or perl start.
bool reservedName(std::string_view upper) {
  for (std::string_view name : kInherited)
    if (upper == name) return true;
  for (std::string_view name : {"HOME", "TMPDIR", "IFS", "ENV", "BASH_ENV", "CDPATH", "PERL5OPT",
                                "PERL5LIB", "PERLLIB", "PERL5DB", "LD_PRELOAD", "LD_LIBRARY_PATH"})
    if (upper == name) return true;
  return false;
}

// Accepts ASCII letters, digits and underscores without a leading digit: `a_1` passes, `1a` and an
// empty name do not.
bool environmentName(std::string_view name) {
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

}  // namespace

std::vector<std::string> stepEnvironment(const std::unordered_map<std::string, std::string>& vars,
                                         const std::string& caseDir) {
  std::map<std::string, std::string> env;
  for (std::string_view name : kInherited)
    if (const char* value = std::getenv(std::string(name).c_str())) env[std::string(name)] = value;
  // Applies only when PATH is unset; a PATH set to an empty string was copied above and stays.
  if (!env.contains("PATH")) env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  env["HOME"] = caseDir;
  env["TMPDIR"] = caseDir;
  for (const auto& [name, value] : vars) {
    // A value of exactly 65536 bytes still passes.
    if (!environmentName(name) || value.size() > kMaxExportedValue ||
        value.find('\0') != std::string::npos)
      continue;
    const std::string upper = base::asciiUppered(name);
    const std::string lower = base::asciiLowered(name);
    // Only the upper-cased form is checked: a script variable `path` is exported as `path`, while
    // `PATH` keeps the runner's value.
    if (!reservedName(upper)) env[upper] = value;
    // The forms are equal when the name has no letters, as in `_1`.
    if (lower != upper) env[lower] = value;
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace vantrel::casescript
