// Where clients reach an instance: its Unix socket, or a short alias of it.
//
// A Unix socket address holds at most 107 path bytes (sun_path is 108 bytes
// with the terminating NUL). Deep instance directories exceed that, so the
// runner then points clients at a symbolic link in a fresh short directory
// under /tmp that leads to the real socket.
#pragma once

#include <cstddef>
#include <string>

#include "base/result.h"
#include "mysql/settings.h"

namespace vantrel::instance {

// The longest socket path that a client can connect to directly.
inline constexpr size_t kMaxSocketPath = 107;

// The socket file name inside an instance's run directory.
inline constexpr const char* kSocketName = "sql.sock";

// Sets network "unix" and the address of the socket `runDir`/sql.sock. When
// that path is longer than kMaxSocketPath, creates a new directory
// /tmp/vantrel-XXXXXX (mode 0700), stores its path in `alias` at once (so the
// caller removes it even when a later step fails), creates the link
// <alias>/sql.sock -> real socket path (which dangles until the server makes
// its socket) and uses the link as the address. Errors: the directory
// creation's system error, or "symlink <target> <link>: <reason>".
base::Status configureEndpoint(mysql::ConnectionSettings& settings, std::string& alias,
                               const std::string& runDir);

// Removes an alias directory and everything in it.
base::Status removeAlias(const std::string& alias);

}  // namespace vantrel::instance
