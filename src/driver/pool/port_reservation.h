// TCP ports on the loopback address chosen before the servers that will
// listen on them start, because the servers of a group name each other's
// ports in their options and the case's variables.
//
// A reservation is a socket bound to the port (never listening, without
// SO_REUSEADDR): while it is held no other socket can bind the port, so two
// groups starting at once never pick the same one. It is released right
// before its server starts and binds the port itself; only in that moment
// could another program take it, and the server's start then fails.
#pragma once

#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace vantrel::driver {

class PortReservation {
 public:
  // Any free port; reserveAt: `port` itself.
  static base::Result<PortReservation> reserve();
  static base::Result<PortReservation> reserveAt(int port);
  int port() const { return port_; }
  // Closes the socket; the port stays known.
  void release() { fd_.reset(); }

 private:
  PortReservation(base::UniqueFd fd, int port) : fd_(std::move(fd)), port_(port) {}
  base::UniqueFd fd_;
  int port_ = 0;
};

// How many runs of consecutive ports reservePorts tries.
inline constexpr int kConsecutiveAttempts = 16;

// `count` distinct reservations, on consecutive ports when a free run is
// found (scripts compute server N's port as the first's plus N - 1), else
// on any free ports.
base::Result<std::vector<PortReservation>> reservePorts(size_t count);

}  // namespace vantrel::driver
