// The byte stream under a MySQL client connection.
//
// A Connection never opens sockets itself: it reads and writes through a
// Stream, which the caller may supply through its dial function (for example
// a wrapper that watches every byte of a reply). Every blocking operation
// takes the Context it runs under, so a cancelled or expired context ends a
// read or write promptly with that context's error.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace vantrel::mysql {

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least 1 and at most `len` bytes, blocking under `ctx`. End of
  // stream is an error of kind kEndOfStream; a cancelled or expired context
  // returns the context's error; an I/O failure is a kNetwork error.
  virtual base::Result<size_t> read(const base::Context& ctx, char* buf, size_t len) = 0;
  // Writes all of `data` under `ctx` (same errors as read).
  virtual base::Status write(const base::Context& ctx, std::string_view data) = 0;
  // Cuts the stream: a read or write blocked on another thread wakes up with
  // an error, and every later read or write fails. Safe to call from any
  // thread, any number of times; releases nothing (close() does). A stream
  // whose close() already has these properties may keep this default.
  virtual void shutdown() { (void)close(); }
  // Cuts the stream as shutdown() does and releases what it holds (its
  // descriptor) exactly once; closing again succeeds. Safe while another
  // thread is blocked in read or write on the same stream: that operation
  // ends with an error, and the release waits until it has returned, so the
  // descriptor number cannot be reused under it.
  virtual base::Status close() = 0;
};

// Dials "unix" (address: a socket path) or "tcp" (address: host:port or
// [v6-host]:port). Each attempt is bounded by `timeout` and by `ctx`.
// Errors: kNetwork with texts like "dial unix /x/sql.sock: connect: no such
// file or directory" or "dial tcp 127.0.0.1:1: i/o timeout"; an unknown
// network or malformed address is a plain error naming it; cancellation or
// the context's deadline wraps the context's error ("dial tcp ...: context
// canceled"), so has(kCanceled)/has(kDeadlineExceeded) see it.
base::Result<std::unique_ptr<Stream>> dialStream(const base::Context& ctx,
                                                 const std::string& network,
                                                 const std::string& address,
                                                 base::Duration timeout);

// A Stream over an already connected socket descriptor (made non-blocking
// here). `network` and `address` only name the peer in error texts.
// Used for socket pairs in tests and by dialStream itself.
std::unique_ptr<Stream> streamFromFd(base::UniqueFd fd, std::string network, std::string address);

}  // namespace vantrel::mysql
