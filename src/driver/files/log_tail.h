// The end of a server's log, shown beside a failure.
#pragma once

#include <cstddef>
#include <string>

namespace vantrel::driver {

// The last `lines` lines of the file at `path`, reading at most its last
// 64 KiB; empty when the file cannot be read.
std::string logTail(const std::string& path, size_t lines);

}  // namespace vantrel::driver
