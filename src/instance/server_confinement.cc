#include "instance/server_confinement.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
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

// Settings that name files the server only reads: the certificates and keys
// of a test authority may lie anywhere.
bool namesReadFile(std::string_view setting) {
  static constexpr std::array<std::string_view, 6> kNames = {
      "ssl_ca", "ssl_capath", "ssl_cert", "ssl_key", "ssl_crl", "ssl_crlpath"};
  for (std::string_view n : kNames)
    if (setting == n) return true;
  return false;
}

bool within(const std::string& path, const std::string& dir) {
  return path == dir || path.starts_with(dir + "/");
}

// The installation the executable belongs to: the parent of its directory
// (build/bin/x reads build/lib, build/cache), the directory itself when that
// parent is the root. Links are followed first, so a link to the program
// names the real installation.
std::string installationOf(const std::string& program) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(program.c_str(), nullptr), &::free);
  const std::string dir = base::dirName(real ? std::string(real.get()) : program);
  const std::string parent = base::dirName(dir);
  return parent == "/" ? dir : parent;
}

}  // namespace

base::ConfinementRules serverRules(const std::string& program, const std::string& baseDir,
                                   const std::vector<std::string>& parameters) {
  base::ConfinementRules rules = base::systemRules();
  rules.readable.push_back(installationOf(program));
  rules.writable.push_back(baseDir);
  std::string area;
  for (const std::string& p : parameters) {
    const size_t eq = p.find('=');
    if (eq == std::string::npos) continue;
    const std::string setting = settingName(std::string_view(p).substr(0, eq));
    const std::string value = p.substr(eq + 1);
    if (value.empty() || value.front() != '/') {
      if (setting == "secure_file_priv") area.clear();
      continue;
    }
    if (setting == "secure_file_priv") area = base::cleanPath(value);
    if (namesReadFile(setting)) rules.readable.push_back(base::cleanPath(value));
  }
  // Only an area around the instance widens what it writes; "/" or a
  // directory elsewhere would undo the confinement.
  if (!area.empty() && area != "/" && within(baseDir, area) && area != baseDir)
    rules.writable.push_back(area);
  return rules;
}

}  // namespace vantrel::instance
