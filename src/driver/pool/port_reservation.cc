#include "driver/pool/port_reservation.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

namespace vantrel::driver {

namespace {

// A socket bound to 127.0.0.1:`port` (0: any free port), without
// SO_REUSEADDR, so that no other socket can bind the port while it is held.
base::Result<base::UniqueFd> boundSocket(int port) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::systemError("reserve a port: socket", errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return base::systemError(fmt::format("reserve a port: bind {}", port), errno);
  return fd;
}

int boundPort(const base::UniqueFd& fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace

base::Result<PortReservation> PortReservation::reserve() { return reserveAt(0); }

base::Result<PortReservation> PortReservation::reserveAt(int port) {
  VT_ASSIGN(base::UniqueFd fd, boundSocket(port));
  const int bound = boundPort(fd);
  if (bound == 0) return base::systemError("reserve a port: getsockname", errno);
  return PortReservation(std::move(fd), bound);
}

base::Result<std::vector<PortReservation>> reservePorts(size_t count) {
  // Scripts find server N at the first server's port plus N - 1, so the
  // ports are consecutive when the kernel lets them be.
  for (int attempt = 0; attempt < kConsecutiveAttempts; ++attempt) {
    std::vector<PortReservation> out;
    VT_ASSIGN(PortReservation first, PortReservation::reserve());
    const int base = first.port();
    out.push_back(std::move(first));
    while (out.size() < count && base + static_cast<int>(out.size()) <= 65535) {
      auto next = PortReservation::reserveAt(base + static_cast<int>(out.size()));
      if (!next) break;
      out.push_back(std::move(*next));
    }
    if (out.size() == count) return out;
  }
  // A machine too busy for a free run of ports still gets distinct ones.
  std::vector<PortReservation> out;
  while (out.size() < count) {
    VT_ASSIGN(PortReservation r, PortReservation::reserve());
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vantrel::driver
