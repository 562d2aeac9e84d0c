// Replacing a file atomically: readers and a crash see either the old file or
// the complete new one, never a partial write.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vantrel::driver {

// Fills the new content of a file through its open descriptor.
using FileFiller = std::function<base::Status(int fd, const std::string& tempPath)>;

// Writes `target` through a temporary file "<dir>/<tempPrefix><random>" in the
// target's directory: `fill` writes the content, the file gets `mode`, is
// flushed to disk, closed and renamed over `target`, and the directory entry
// is flushed too. The temporary file is removed when anything up to the
// rename fails. Errors: "createtemp <dir>/<tempPrefix>*: <reason>"; the fill,
// chmod, sync and close errors joined one per line; the rename error; the
// directory's sync error.
base::Status replaceFile(const std::string& target, std::string_view tempPrefix, mode_t mode,
                         const FileFiller& fill);

// replaceFile with `content` as the new content.
base::Status writeFileAtomically(const std::string& target, std::string_view content,
                                 std::string_view tempPrefix, mode_t mode);

// replaceFile with a copy of the file at `source`. Errors: also the open and
// read errors of `source`.
base::Status copyFileAtomically(const std::string& source, const std::string& target,
                                std::string_view tempPrefix, mode_t mode);

// Creates `dir` and its missing parents with `mode` (less the umask). A
// directory that exists already, or that another thread creates at the same
// moment, is no error. Errors: "mkdir <dir>: <reason>".
base::Status makeDirs(const std::string& dir, mode_t mode);

}  // namespace vantrel::driver
