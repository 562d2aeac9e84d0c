// The part of two files that a line diff needs: the lines between their
// common head and their common tail, with a few lines of context on each
// side.
//
// A failing case's output is mostly equal to its expected result, and both
// can be large. The files are compared in fixed-size blocks from the start
// and from the end, so finding the differing part costs a read of each file
// and constant memory; only that part is held, and diffed, in memory.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"

namespace vantrel::driver {

// Bytes read from each file at a time.
inline constexpr size_t kDiffBlockBytes = 64 * 1024;

// The differing part of an old and a new file. Both texts start at the same
// line (their common head ends at or after it) and end after the same
// number of common tail lines, so that the diff of the two texts, with its
// line numbers moved by `firstLine`, is the diff of the whole files.
struct DiffWindow {
  std::string oldText;
  std::string newText;
  size_t firstLine = 0;  // 0-based number of the texts' first line in both files
  bool equal = false;    // the files are equal byte for byte (both texts empty)
};

// The window of `oldPath` and `newPath` with up to `contextLines` common
// lines before and after the differing lines. Errors: a file that cannot be
// opened or read, that is not a regular file, or that changed size while it
// was read.
base::Result<DiffWindow> differingWindow(const std::string& oldPath, const std::string& newPath,
                                         size_t contextLines);

}  // namespace vantrel::driver
