// TCP ports on the loopback address chosen before the servers that will
// listen on them start, because the servers of a group name each other's
// ports in their options and the case's variables.
//
// A reservation is a socket bound to the port (SO_REUSEADDR, never
// listening): the kernel hands the port to no other socket that asks for any
// free port, while the adapter, which binds its listening socket with
// SO_REUSEADDR too, can take it. It is held until the server listens, so
// that nothing can take the port in between.
#pragma once

#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace vantrel::driver {

class PortReservation {
 public:
  static base::Result<PortReservation> reserve();
  int port() const { return port_; }

 private:
  PortReservation(base::UniqueFd fd, int port) : fd_(std::move(fd)), port_(port) {}
  base::UniqueFd fd_;
  int port_ = 0;
};

// `count` distinct reservations.
base::Result<std::vector<PortReservation>> reservePorts(size_t count);

}  // namespace vantrel::driver
