// Writing a whole buffer to a file descriptor, and copying a file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace vantrel::base {

// Writes all of `data` to `fd`, retrying short writes and EINTR. `name`
// names the file in the error ("write NAME: <reason>").
Status writeAll(int fd, std::string_view data, std::string_view name);

// Copies the regular file `from` (a symbolic link is followed) to the new
// file `to` with the permission bits `mode`, whatever the umask: a reflink
// where the file system offers one, else an in-kernel copy, else reads and
// writes; the content never passes through memory whole. `to` must not
// exist and is never followed if it is a link. Errors name the file; a
// partial copy is left for the caller to remove.
Status copyRegularFile(const std::string& from, const std::string& to, mode_t mode);

}  // namespace vantrel::base
