/*
 * Splits a --server value into host and port, checks both by their characters, and writes
 * addresses back for output. A leading bracket selects the IPv6 path, any other text the path for
 * names and IPv4; both then share the port check. No name is looked up here, so a well-formed host
 * may still not exist. Parsing drops the brackets, and text() puts them back when it sees a colon
 * in the host.
 */
#include "driver/config/server_address.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace vantrel::driver {
namespace {

constexpr int kMaxPort = 65535;

bool alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool hexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

base::Error malformed(std::string_view text) {
  return base::errorf("--server {}: expected HOST:PORT, or [ADDRESS]:PORT for IPv6",
                      base::quote(text));
}

// A host name or an IPv4 address: letters, digits, dots, dashes and
// underscores (what resolvers accept; nothing a shell or a log would act on).
bool plainHost(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return alnum(c) || c == '.' || c == '-' || c == '_';
  });
}

// An IPv6 address, optionally with a zone ("fe80::1%eth0").
bool ipv6Host(std::string_view host) {
  const size_t zone = host.find('%');
  const std::string_view address = host.substr(0, zone);
  const bool addressOk = address.find(':') != std::string_view::npos &&
                         std::all_of(address.begin(), address.end(),
                                     [](char c) { return hexDigit(c) || c == ':' || c == '.'; });
  if (!addressOk) return false;
  // A "%" needs a zone after it: "fe80::1%" leaves an empty name, which plainHost refuses.
  return zone == std::string_view::npos || plainHost(host.substr(zone + 1));
}

bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // Between one and five digits get here, so the value is at most 99999 and stoi can neither throw
  // nor overflow.
  const int value = std::stoi(std::string(port));
  return value >= 1 && value <= kMaxPort;
}

}  // namespace

std::string ServerAddress::text() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

base::Result<ServerAddress> parseServerAddress(std::string_view text) {
  ServerAddress server;
  std::string_view host, port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find("]:");
    if (close == std::string_view::npos) return malformed(text);
    // In "[::1]:3306" close is 4: the host is the three characters from index 1, and the port
    // starts at index 6.
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (!ipv6Host(host)) return malformed(text);
  } else {
    const size_t colon = text.find(':');
    // Two colons: an IPv6 address without its brackets.
    if (colon == std::string_view::npos || text.rfind(':') != colon) return malformed(text);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (!plainHost(host)) return malformed(text);
  }
  if (!validPort(port))
    return base::errorf("--server {}: the port must be a number from 1 to 65535",
                        base::quote(text));
  server.host = std::string(host);
  server.port = std::string(port);
  return server;
}

std::string externalServersLine(const std::vector<ServerAddress>& servers) {
  if (servers.empty()) return "";
  std::vector<std::string> shown;
  shown.reserve(servers.size());
  for (const ServerAddress& s : servers) shown.push_back(s.text());
  return fmt::format(
      "[SERVERS] external {} (no instance started; retries ran on the same server)\n",
      fmt::join(shown, ","));
}

}  // namespace vantrel::driver
