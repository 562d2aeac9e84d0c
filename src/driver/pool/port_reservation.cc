#include "driver/pool/port_reservation.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace vantrel::driver {

base::Result<PortReservation> PortReservation::reserve() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::systemError("reserve a port: socket", errno);
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return base::systemError("reserve a port: setsockopt", errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return base::systemError("reserve a port: bind", errno);
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return base::systemError("reserve a port: getsockname", errno);
  return PortReservation(std::move(fd), ntohs(address.sin_port));
}

base::Result<std::vector<PortReservation>> reservePorts(size_t count) {
  std::vector<PortReservation> out;
  out.reserve(count);
  while (out.size() < count) {
    VT_ASSIGN(PortReservation r, PortReservation::reserve());
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace vantrel::driver
