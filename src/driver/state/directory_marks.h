// The entries of a local server's data directory, as the times its
// directories last changed.
//
// A server keeps a database as a directory of its data directory and a
// table, view, sequence or trigger as files in it; a script can also create
// them with file commands, which no server counter sees. Creating, removing
// or renaming an entry changes its directory's modification time, so equal
// times say that no such object came or went.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::driver {

struct DirectoryMark {
  std::string path;
  int64_t modifiedNs = 0;

  bool operator==(const DirectoryMark&) const = default;
};

// The kernel stamps a directory with a clock that advances in ticks of a few
// milliseconds, so a change in the tick of an earlier look can leave the
// time as it was: a time this recent is not trusted.
inline constexpr std::chrono::milliseconds kDirectorySettle{50};

// The marks of `dataDir` and of every directory in it, or nullopt when one
// is missing, unreadable or changed within kDirectorySettle before `now`
// (the system clock's time since the epoch).
std::optional<std::vector<DirectoryMark>> markDirectories(const std::string& dataDir,
                                                          std::chrono::nanoseconds now);

// Whether every directory still has its mark.
bool directoriesUnchanged(const std::vector<DirectoryMark>& marks);

}  // namespace vantrel::driver
