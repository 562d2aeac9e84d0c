// Reading a whole open file into memory.
#pragma once

#include <string>

#include "base/result.h"

namespace vantrel::base {

// Reads `fd` to its end. `path` names the file in the error ("read PATH: ...").
// `sizeHint` pre-sizes the buffer (0 when unknown).
Result<std::string> readAll(int fd, const std::string& path, size_t sizeHint = 0);

}  // namespace vantrel::base
