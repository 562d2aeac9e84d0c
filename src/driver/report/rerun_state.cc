/*
 * Stores and reloads the list of failed cases, one file per test root. The root's hash picks the
 * file name, and the root stored inside confirms on reading that the list belongs to it. Writer
 * and reader share one layout: the magic text, the root, then the names, separated by NUL bytes.
 */
#include "driver/report/rerun_state.h"

#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "base/file_read.h"
#include "base/paths.h"
#include "base/text.h"
#include "driver/files/atomic_file.h"

namespace vantrel::driver {
namespace {

constexpr std::string_view kMagic = "vantrel failed cases 1";
constexpr size_t kMaxStateBytes = 16 * 1024 * 1024;

// FNV-1a: a stable hash, the same in every build and on every machine.
uint64_t stableHash(std::string_view text) {
  // The result becomes part of a file name, so changing either constant would leave the lists
  // already saved unfound.
  uint64_t h = 14695981039346656037ull;
  for (char c : text) {
    // Plain char may be signed; without the cast, bytes above 0x7f would be sign-extended and hash
    // differently from one platform to another.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

base::Error noEarlierRun(const std::string& path, const std::string& testRoot) {
  return base::errorf(
      "no earlier run of {} is recorded in {}; run the cases once without --rerun-failed",
      base::quote(testRoot), path);
}

}  // namespace

base::Result<std::string> rerunStatePath(const std::string& testRoot, const EnvLookup& env) {
  std::string dir;
  // An empty or relative value counts as unset, and HOME is tried next.
  if (const char* xdg = env("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/') {
    dir = base::joinPath(xdg, "vantrel");
  } else if (const char* home = env("HOME"); home != nullptr && home[0] == '/') {
    dir = base::joinPath(home, ".local/state/vantrel");
  } else {
    return base::Error(
        "no state directory for --rerun-failed: set XDG_STATE_HOME or HOME to an absolute path");
  }
  return base::joinPath(dir, fmt::format("failed-{:016x}", stableHash(testRoot)));
}

base::Status writeRerunState(const std::string& path, const std::string& testRoot,
                             const std::vector<std::string>& failed) {
  std::string content(kMagic);
  // Appended as a char, because the literal "\0" would count as an empty string and add nothing.
  content += '\0';
  content += testRoot;
  for (const std::string& name : failed) {
    content += '\0';
    content += name;
  }
  VT_TRY(makeDirs(base::dirName(path), 0700));
  return writeFileAtomically(path, content, ".failed-", 0600);
}

base::Result<std::vector<std::string>> readRerunState(const std::string& path,
                                                      const std::string& testRoot) {
  auto content = base::readRegularFile(path, kMaxStateBytes);
  if (!content) {
    // Only a missing file means that there was no run; other failures, such as denied permission,
    // reach the caller unchanged.
    const auto* sys = content.error().find<base::SystemErrorDetail>();
    if (sys != nullptr && sys->errnum == ENOENT) return noEarlierRun(path, testRoot);
    return content.error();
  }
  std::vector<std::string> fields = base::split(*content, '\0');
  // Comparing the root catches two roots with the same hash. Exactly two fields is valid: the last
  // run had no failures, and the result is an empty list.
  if (fields.size() < 2 || fields[0] != kMagic || fields[1] != testRoot)
    return noEarlierRun(path, testRoot);
  return std::vector<std::string>(fields.begin() + 2, fields.end());
}

}  // namespace vantrel::driver
