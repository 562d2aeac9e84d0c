// The client lock of an instance: a shared advisory lock (flock style) on
// run/dovrix.clients that the runner holds for as long as it uses the
// instance. Closing the file releases it.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace vantrel::instance {

// Takes a shared lock on the whole open file `fd` (named `path` in errors).
// Like a blocking flock it waits while another process holds an exclusive
// lock, but it gives up when `ctx` ends (returning the context's error), so a
// cancelled run is never stuck behind somebody else's lock. Other failures:
// "flock <path>: <reason>".
base::Status lockClient(const base::Context& ctx, int fd, std::string_view path);

}  // namespace vantrel::instance
