#include "instance/server_confinement.h"

#include <cctype>
#include <string_view>

#include "base/paths.h"

namespace vantrel::instance {
namespace {

// A setting's name as the server compares it: letter case and "-" versus
// "_" do not matter, and "loose-" only softens an unknown name.
std::string settingName(std::string_view name) {
  std::string out;
  for (char c : name)
    out += c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (out.starts_with("loose_")) out.erase(0, 6);
  return out;
}

bool within(const std::string& path, const std::string& dir) {
  return path == dir || path.starts_with(dir + "/");
}

// The directory the last secure_file_priv parameter names, cleaned; empty
// when the last one names none.
std::string fileArea(const std::vector<std::string>& parameters) {
  std::string area;
  for (const std::string& p : parameters) {
    const size_t eq = p.find('=');
    if (eq == std::string::npos) continue;
    if (settingName(std::string_view(p).substr(0, eq)) != "secure_file_priv") continue;
    const std::string value = p.substr(eq + 1);
    area = !value.empty() && value.front() == '/' ? base::cleanPath(value) : "";
  }
  return area;
}

}  // namespace

base::ConfinementRules serverRules(const std::string& baseDir,
                                   const std::vector<std::string>& parameters) {
  base::ConfinementRules rules;
  rules.readable = {"/"};
  rules.writableFiles = base::systemRules().writableFiles;
  rules.writable.push_back(baseDir);
  // Only an area around the instance widens what it writes; "/" or a
  // directory elsewhere would undo the confinement.
  const std::string area = fileArea(parameters);
  if (!area.empty() && area != "/" && area != baseDir && within(baseDir, area))
    rules.writable.push_back(area);
  return rules;
}

}  // namespace vantrel::instance
