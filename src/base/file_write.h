// Writing a whole buffer to a file descriptor.
#pragma once

#include <string_view>

#include "base/result.h"

namespace vantrel::base {

// Writes all of `data` to `fd`, retrying short writes and EINTR. `name`
// names the file in the error ("write NAME: <reason>").
Status writeAll(int fd, std::string_view data, std::string_view name);

}  // namespace vantrel::base
