// Reject files: the produced output of a case whose result differed, kept
// under <test root>/rejects for the user to compare and adopt.
#pragma once

#include <string>

#include "base/result.h"

namespace vantrel::driver {

// The directory of a case's reject file: the test root joined with "rejects"
// and the case's suite path, which is the directory above the case's "t"
// directory relative to the test root's "cases" directory ("." for a case
// without a suite). So <root>/cases/a/b/t/x.test has <root>/rejects/a/b.
// Errors: `cannot make "<dir>" relative to "<root>/cases"` when the test file
// does not lie below the cases directory.
base::Result<std::string> rejectDirectory(const std::string& testRoot, const std::string& testFile);

// Creates `dir` (a directory returned by rejectDirectory, mode 0700 for new
// parts) below `testRoot`, refusing to pass through a symbolic link or
// anything but a directory at or below "<testRoot>/rejects": a link planted
// in a test tree would otherwise send rejects wherever it points. Errors:
// "refusing to write rejects through the symbolic link <path>",
// "mkdir <path>: not a directory", and mkdir's own errors.
base::Status makeRejectDirectory(const std::string& testRoot, const std::string& dir);

// The reject file's name: the test file's name without its extension plus
// ".reject" (x.test gives x.reject).
std::string rejectFileName(const std::string& testFile);

// Copies `outputPath` to `rejectPath` through a temporary file ".reject-*"
// (mode 0600) in the reject's directory that is flushed to disk before it
// replaces any older reject by rename, so that even a crash leaves either the
// old or the new file, never a partial one. The temporary file is removed
// when anything before or including the rename fails. Errors: the open error
// of the output file; "createtemp <dir>/.reject-*: <reason>"; the copy, sync
// and close errors joined one per line; the rename error.
base::Status saveReject(const std::string& outputPath, const std::string& rejectPath);

// Removes the reject and the diff an earlier failure of the case left
// (x.reject and x.diff in its reject directory), once the case passed. A
// missing file is no error, and nothing is removed through a symbolic link
// or a non-directory under "<testRoot>/rejects". Errors: "lstat <path>:
// <reason>", "remove <path>: <reason>".
base::Status removeOldReject(const std::string& testRoot, const std::string& testFile);

}  // namespace vantrel::driver
