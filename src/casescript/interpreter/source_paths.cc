#include "casescript/interpreter/source_paths.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "base/paths.h"

namespace vantrel::casescript {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The directory that really holds `path`, its links followed; the lexical
// parent when the path cannot be resolved.
std::string realDirOf(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  return base::dirName(real ? std::string(real.get()) : path);
}

// Whether the cleaned path `path` is `root` or lies below it.
bool withinRoot(std::string_view root, std::string_view path) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (root.empty() || path.substr(0, root.size()) != root) return false;
  return path.size() == root.size() || path[root.size()] == '/' || root == "/";
}

ScriptLocation located(std::string path, std::string placeDir) {
  std::string realDir = realDirOf(path);
  return ScriptLocation{std::move(path), ScriptPlace{std::move(placeDir), std::move(realDir)}};
}

}  // namespace

ScriptLocation locateScript(const CaseSandbox& files, std::string_view name,
                            const ScriptPlace* includer) {
  std::string resolved = files.resolve(name);
  std::string readable = files.readable(name);
  const bool relative = name.empty() || name.front() != '/';
  if (!includer || !relative || exists(readable))
    return located(std::move(readable), base::dirName(resolved));

  // Next to the including file, but never above the test root.
  std::string place = base::joinPath(includer->placeDir, name);
  if (files.root.empty() || !withinRoot(base::cleanPath(files.root), place))
    return located(std::move(readable), base::dirName(resolved));
  // A copy the script wrote or a mapped directory under that name, then the
  // file beside the including file's real one.
  if (std::string copy = files.readable(place); exists(copy))
    return located(std::move(copy), base::dirName(place));
  if (std::string beside = base::joinPath(includer->realDir, name); exists(beside))
    return located(std::move(beside), base::dirName(place));
  return located(std::move(readable), base::dirName(resolved));
}

}  // namespace vantrel::casescript
