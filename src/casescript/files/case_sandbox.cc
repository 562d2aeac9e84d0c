#include "casescript/files/case_sandbox.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/file_write.h"
#include "base/paths.h"
#include "base/text.h"

namespace vantrel::casescript {
namespace {

// The parent of a cleaned path; "/" and "." are their own parents.
std::string_view parentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The last element of a cleaned path, read lexically: "" for "/".
std::string_view lastElement(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether the clean path `path` is `dir` itself (when `orSame`) or lies
// below it. The root directory never counts as an area: it holds everything.
bool within(std::string_view path, std::string_view dir, bool orSame) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty() || dir == "/" || dir.front() != '/') return false;
  if (path == dir) return orSame;
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

}  // namespace

std::string CaseSandbox::resolve(std::string_view path) const {
  if (!path.empty() && path.front() == '/') return base::cleanPath(path);
  return base::joinPath(root, path);
}

MappedPath CaseSandbox::mappedDir(const std::string& resolved) const {
  if (dirs.empty()) return {};
  std::string_view probe = resolved;
  for (;;) {
    if (auto it = dirs.find(std::string(probe)); it != dirs.end()) {
      std::string_view rest = std::string_view(resolved).substr(probe.size());
      return MappedPath{base::joinPath(it->second.path, rest), &it->second};
    }
    std::string_view parent = parentOf(probe);
    if (parent == probe) return {};
    probe = parent;
  }
}

std::string CaseSandbox::readable(std::string_view path) const {
  std::string resolved = resolve(path);
  if (auto it = paths.find(resolved); it != paths.end()) return it->second;
  if (MappedPath mapped = mappedDir(resolved); mapped.dir) return std::move(mapped.path);
  return resolved;
}

base::Result<std::string> CaseSandbox::writable(std::string_view path) {
  std::string resolved = resolve(path);
  if (MappedPath mapped = mappedDir(resolved); mapped.dir) {
    if (!mapped.dir->temporary) return base::errorf("read-only fixture {}", base::quote(path));
    return std::move(mapped.path);
  }
  if (auto it = paths.find(resolved); it != paths.end()) return it->second;
  // The server's area is the worker's, not the test root's: files there are
  // written where the server reads them.
  if (inPlace(resolved, false)) return resolved;
  // Without an absolute case directory a copy could land anywhere (the
  // working directory, the test root); refuse rather than guess.
  if (dir.empty() || dir.front() != '/') return base::Error("no case directory");
  // The element never holds "/", so the copy is a direct child of `dir`,
  // whatever the script's path looked like ("..", absolute, "/").
  std::string copy = base::joinPath(dir, fmt::format("{}-{}", paths.size(), lastElement(resolved)));
  paths.emplace(std::move(resolved), copy);
  return copy;
}

base::Result<std::string> CaseSandbox::writableDir(std::string_view path) {
  std::string resolved = resolve(path);
  if (MappedPath mapped = mappedDir(resolved); mapped.dir) {
    if (!mapped.dir->temporary) return base::errorf("read-only fixture {}", base::quote(path));
    return std::move(mapped.path);
  }
  if (auto it = paths.find(resolved); it != paths.end()) return it->second;
  if (inPlace(resolved, true)) return resolved;
  if (dir.empty() || dir.front() != '/') return base::Error("no case directory");
  const std::string holder = base::joinPath(dir, "made");
  if (::mkdir(holder.c_str(), 0700) != 0 && errno != EEXIST)
    return base::systemError("mkdir " + holder, errno);
  // Keys are never removed, so the count names each new directory once.
  std::string made =
      base::joinPath(holder, fmt::format("{}-{}", dirs.size(), lastElement(resolved)));
  dirs.emplace(std::move(resolved), CaseDir{made, true});
  return made;
}

namespace {

// The path with every symbolic link followed, or empty when it cannot be
// resolved (a missing element, for instance).
std::string realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  return real ? std::string(real.get()) : std::string();
}

}  // namespace

base::Status CaseSandbox::confined(const std::string& target, std::string_view path) const {
  const std::string holder = realPath(std::string(parentOf(base::cleanPath(target))));
  if (holder.empty()) return base::ok();
  for (const std::string* allowed : {&dir, &area.root}) {
    if (allowed->empty()) continue;
    const std::string real = realPath(*allowed);
    if (!real.empty() && within(holder, real, true)) return base::ok();
  }
  return base::errorf("{} leads outside the case's files", base::quote(path));
}

bool CaseSandbox::insideCaseDir(std::string_view path) const {
  std::string_view base = dir;
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (base.empty() || path.size() <= base.size() + 1) return false;
  if (base == "/") return false;  // the whole file system is never "the case directory"
  return path.substr(0, base.size()) == base && path[base.size()] == '/';
}

bool CaseSandbox::inPlace(std::string_view path, bool orOpenDir) const {
  for (const std::string& open : area.openDirs)
    if (within(path, open, orOpenDir)) return true;
  if (!within(path, area.root, false)) return false;
  // The instance's own files (its log, its options) are not the script's.
  return area.dataDir.empty() || !within(path, parentOf(area.dataDir), true);
}

bool CaseSandbox::insideArea(std::string_view path) const { return within(path, area.root, true); }

base::Result<std::string> CaseSandbox::staged(const std::string& source) {
  if (auto it = stagedCopies.find(source); it != stagedCopies.end()) return it->second;
  if (dir.empty() || dir.front() != '/') return base::Error("no case directory");
  std::string copy =
      base::joinPath(dir, fmt::format("staged-{}-{}", stagedCopies.size(), lastElement(source)));
  // Mode 0644: the server reads LOAD_FILE only from world-readable files.
  if (base::Status st = base::copyRegularFile(source, copy, 0644); !st) {
    ::unlink(copy.c_str());
    return st.error();
  }
  stagedCopies.emplace(source, copy);
  return copy;
}

}  // namespace vantrel::casescript
