// Reading a whole open file into memory.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace vantrel::base {

// Reads `fd` to its end. `path` names the file in the error ("read PATH: ...").
// `sizeHint` pre-sizes the buffer (0 when unknown).
Result<std::string> readAll(int fd, const std::string& path, size_t sizeHint = 0);

// The whole regular file at `path`, of at most `maxSize` bytes. FIFOs and
// devices are refused at once: a FIFO would block waiting for a writer and a
// device such as /dev/zero would never end. Errors: "open %s: ...", "stat %s:
// ...", "read %s: not a regular file", "read %s: larger than %d bytes", read
// errors.
Result<std::string> readRegularFile(const std::string& path, size_t maxSize = SIZE_MAX);

// Whether `path` names a regular file (after links); false on any error.
bool isRegularFile(const std::string& path);

}  // namespace vantrel::base
