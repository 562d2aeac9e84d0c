/*
 * Turns the paths a script names into real ones; the cleaned, resolved path is the key under which
 * a written copy is found.
 */
#include "casescript/case_sandbox.h"

#include "base/paths.h"

namespace vantrel::casescript {

std::string CaseSandbox::resolve(std::string_view path) const {
  if (!path.empty() && path.front() == '/') return base::cleanPath(path);
  return base::joinPath(root, path);
}

std::string CaseSandbox::readable(std::string_view path) const {
  std::string resolved = resolve(path);
  if (auto it = paths.find(resolved); it != paths.end()) return it->second;
  return resolved;
}

}  // namespace vantrel::casescript
