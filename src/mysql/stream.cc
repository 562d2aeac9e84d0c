#include "mysql/stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/eventfd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "mysql/connect_failure.h"

namespace vantrel::mysql {

namespace {

using base::Error;
using base::ErrorKind;

using base::systemReason;

// A kNetwork error carrying the errno, e.g. "read unix /x: connection reset by peer".
Error networkError(std::string what, int errnum) {
  return Error(ErrorKind::kNetwork, fmt::format("{}: {}", what, systemReason(errnum)),
               std::make_shared<base::SystemErrorDetail>(errnum));
}

// Ends the blocked reads of one socket when their context ends. Reads block
// in the kernel instead of polling first, which saves a system call per
// read; this watch is what still reaches them: a thread of its own waits on
// the cancellation eventfd and the deadline of the context under which a
// read runs, and shuts the socket down when that context ends during the
// read, which ends the read at once. A stream's reads nearly always run
// under one context (the case's), so a read wakes the thread only when its
// context is not the one already watched; otherwise starting and ending a
// read costs a lock and no system call.
class ReadWatch {
 public:
  explicit ReadWatch(int socket) : socket_(socket) {}
  ~ReadWatch() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
  }
  ReadWatch(const ReadWatch&) = delete;
  ReadWatch& operator=(const ReadWatch&) = delete;

  // Marks a read under `ctx` as running. False when the watch cannot run
  // (no eventfd or thread to be had): the caller then waits by polling.
  bool begin(const base::Context& ctx) {
    bool changed = false;
    {
      std::lock_guard lock(mu_);
      if (!started_) {
        // The thread waits for the lock, then picks up this context.
        if (!start()) return false;
        started_ = true;
      }
      reading_ = true;
      if (!watched_ || watched_->cancelFd() != ctx.cancelFd()) {
        watched_ = ctx;
        changed = true;
      }
    }
    if (changed) wake();
    return true;
  }
  void end() {
    std::lock_guard lock(mu_);
    reading_ = false;
  }

 private:
  // Called under the lock.
  bool start() {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return false;
    try {
      thread_ = std::thread([this] { run(); });
      return true;
    } catch (const std::system_error&) {
      wake_.reset();
      return false;
    }
  }

  void wake() {
    if (!wake_) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  }

  void run() {
    for (;;) {
      std::optional<base::Context> ctx;
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
        ctx = watched_;
      }
      // Returns when woken (a new context, or the end), or with the
      // context's error once it is done.
      bool woken = true;
      if (ctx) {
        woken = ctx->poll(wake_.get(), POLLIN).has_value();
      } else {
        pollfd wait{wake_.get(), POLLIN, 0};
        (void)::poll(&wait, 1, -1);
      }
      if (woken) {
        uint64_t count;
        [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
        continue;
      }
      std::lock_guard lock(mu_);
      if (stop_) return;
      if (!ctx->done() || !watched_ || watched_->cancelFd() != ctx->cancelFd()) continue;
      // Under the lock, so a read that ends now still holds the descriptor.
      if (reading_) ::shutdown(socket_, SHUT_RDWR);
      watched_.reset();  // done for good: nothing more to wait for
    }
  }

  const int socket_;
  base::UniqueFd wake_;
  std::mutex mu_;  // guards the fields below, and the start of the thread
  std::optional<base::Context> watched_;
  bool reading_ = false;
  bool stop_ = false;
  bool started_ = false;
  std::thread thread_;
};

class FdStream final : public Stream {
 public:
  FdStream(base::UniqueFd fd, std::string network, std::string address)
      : fd_(std::move(fd)), network_(std::move(network)), address_(std::move(address)) {
    // A socket is read blocking (see ReadWatch) and written without
    // blocking; any other descriptor waits for readiness in a poll.
    int type = 0;
    socklen_t len = sizeof type;
    int flags = ::fcntl(fd_.get(), F_GETFL);
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_TYPE, &type, &len) == 0 && flags >= 0 &&
        ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) == 0) {
      watch_.emplace(fd_.get());
    } else if (flags >= 0) {
      ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
    }
  }

  base::Result<size_t> read(const base::Context& ctx, char* buf, size_t len) override {
    if (len == 0) return size_t{0};
    InFlight io(*this);
    if (!io.entered) return closedError("read");
    for (;;) {
      // A read that finds its data at once never waits, so the context is
      // looked at first.
      if (auto e = ctx.err()) return *e;
      if (cut_) return closedError("read");
      const bool blocking = watch_ && watch_->begin(ctx);
      ssize_t n = blocking ? ::recv(io.fd, buf, len, 0)
                           : ::recv(io.fd, buf, len, watch_ ? MSG_DONTWAIT : 0);
      if (n < 0 && errno == ENOTSOCK) n = ::read(io.fd, buf, len);
      const int err = errno;
      if (blocking) watch_->end();
      if (n > 0) return static_cast<size_t>(n);
      if (n < 0 && err == EINTR) continue;
      // The watch shut the socket down because the context ended.
      if (blocking) {
        if (auto e = ctx.err()) {
          cut_ = true;
          return *e;
        }
      }
      if (n == 0) {
        if (cut_) return closedError("read");
        return Error(ErrorKind::kEndOfStream, "EOF");
      }
      if (err != EAGAIN && err != EWOULDBLOCK) return networkError(opName("read"), err);
      auto ready = ctx.poll(io.fd, POLLIN);
      if (!ready) return ready.error();
    }
  }

  base::Status write(const base::Context& ctx, std::string_view data) override {
    InFlight io(*this);
    if (!io.entered) return closedError("write");
    while (!data.empty()) {
      if (cut_) return closedError("write");
      ssize_t n = ::send(io.fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == ENOTSOCK) n = ::write(io.fd, data.data(), data.size());
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return networkError(opName("write"), errno);
      auto ready = ctx.poll(io.fd, POLLOUT);
      if (!ready) return ready.error();
    }
    return base::ok();
  }

  // Shuts the socket down instead of closing the descriptor: a read or write
  // blocked on another thread wakes up, and the descriptor number stays
  // ours, so it cannot be reused under that thread.
  void shutdown() override {
    std::lock_guard lock(mu_);
    cutLocked();
  }

  // Cuts the stream and releases the descriptor once no read or write is
  // inside it any more; an operation still running releases it as it leaves.
  base::Status close() override {
    std::lock_guard lock(mu_);
    cutLocked();
    closeRequested_ = true;
    if (active_ == 0) fd_.reset();
    return base::ok();
  }

 private:
  // Marks one read or write as running on the descriptor, so close() leaves
  // the descriptor alone until it has returned.
  struct InFlight {
    explicit InFlight(FdStream& s) : stream(s) {
      std::lock_guard lock(s.mu_);
      if (s.cut_) return;
      ++s.active_;
      entered = true;
      fd = s.fd_.get();
    }
    ~InFlight() {
      if (!entered) return;
      std::lock_guard lock(stream.mu_);
      if (--stream.active_ == 0 && stream.closeRequested_) stream.fd_.reset();
    }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    FdStream& stream;
    bool entered = false;
    int fd = -1;
  };

  void cutLocked() {
    if (cut_.exchange(true)) return;
    if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
  }

  std::string opName(std::string_view op) const {
    return fmt::format("{} {} {}", op, network_, address_);
  }
  Error closedError(std::string_view op) const {
    return Error(ErrorKind::kNetwork, opName(op) + ": use of closed network connection");
  }

  std::mutex mu_;      // guards fd_, active_ and closeRequested_
  base::UniqueFd fd_;  // released by close() once active_ is 0
  int active_ = 0;     // reads and writes inside the descriptor
  bool closeRequested_ = false;
  std::atomic<bool> cut_{false};  // read without the lock by running I/O
  std::string network_, address_;
  // Only for sockets. Declared last: destroyed (its thread joined) first.
  std::optional<ReadWatch> watch_;
};

// Connects the non-blocking socket `fd` to `addr`, waiting under ctx until
// `limit`. Returns the errno of a failed attempt (0 on success) or the wait's
// error (context ended or timed out).
base::Result<int> connectSocket(const base::Context& ctx, int fd, const sockaddr* addr,
                                socklen_t len, std::optional<base::TimePoint> limit) {
  if (::connect(fd, addr, len) == 0) return 0;
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  auto ready = ctx.poll(fd, POLLOUT, limit);
  if (!ready) return ready.error();
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) return errno;
  return soerr;
}

// Turns the error of a wait during dialing into the dial's error: the
// context's own error stays findable by kind; a timeout reads "i/o timeout".
Error dialWaitError(const std::string& prefix, const Error& err) {
  if (err.kind() == ErrorKind::kTimeout)
    return connectFailureError(ConnectFailure::kTimedOut, ETIMEDOUT,
                               Error(ErrorKind::kNetwork, prefix + "i/o timeout"));
  return base::wrapPrefix(err, prefix);
}

// What a connect(2) that failed with `errnum` says about the peer.
ConnectFailure connectErrnoFailure(int errnum) {
  switch (errnum) {
    case ECONNREFUSED:
      return ConnectFailure::kRefused;
    case ENOENT:
    case ENOTDIR:
      return ConnectFailure::kNoSocket;
    case EHOSTUNREACH:
    case ENETUNREACH:
      return ConnectFailure::kUnreachable;
    case ETIMEDOUT:
      return ConnectFailure::kTimedOut;
    default:
      return ConnectFailure::kOther;
  }
}

// The error of a connect(2) to `prefix`'s address that failed with `errnum`,
// marked with what it means.
Error connectError(const std::string& prefix, int errnum) {
  return connectFailureError(connectErrnoFailure(errnum), errnum,
                             networkError(prefix + "connect", errnum));
}

base::Result<std::unique_ptr<Stream>> dialUnix(const base::Context& ctx, const std::string& path,
                                               std::optional<base::TimePoint> limit) {
  std::string prefix = fmt::format("dial unix {}: ", path);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof sa.sun_path)
    return Error(ErrorKind::kNetwork, prefix + "invalid socket path length");
  std::memcpy(sa.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return networkError(prefix + "socket", errno);
  auto r = connectSocket(ctx, fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa, limit);
  if (!r) return dialWaitError(prefix, r.error());
  if (*r != 0) {
    // Linux refuses a connect to a file that is no socket as it refuses one
    // to a socket nobody serves; only the first means no server runs there.
    struct stat st {};
    if (*r == ECONNREFUSED && ::stat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode))
      return connectFailureError(ConnectFailure::kNoSocket, *r,
                                 networkError(prefix + "connect", *r));
    return connectError(prefix, *r);
  }
  return streamFromFd(std::move(fd), "unix", path);
}

base::Result<std::unique_ptr<Stream>> dialTcp(const base::Context& ctx, const std::string& address,
                                              std::optional<base::TimePoint> limit) {
  std::string prefix = fmt::format("dial tcp {}: ", address);
  std::string host, port;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find("]:");
    if (close == std::string::npos)
      return base::errorf("dial tcp {}: address must be [host]:port", address);
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos || address.find(':') != colon)
      return base::errorf("dial tcp {}: address must be host:port", address);
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string::npos || std::stoul(port) > 65535)
    return base::errorf("dial tcp {}: invalid port {}", address, base::quote(port));

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  // An empty host means the local machine: getaddrinfo then gives loopback.
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (gai != 0) {
    const int lookupErrno = errno;
    return connectFailureError(
        ConnectFailure::kUnknownHost, gai,
        Error(ErrorKind::kNetwork,
              fmt::format("{}lookup {}: {}", prefix, host,
                          gai == EAI_SYSTEM ? systemReason(lookupErrno) : ::gai_strerror(gai))));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);

  std::optional<Error> first;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    base::UniqueFd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) {
      if (!first) first = networkError(prefix + "socket", errno);
      continue;
    }
    auto r = connectSocket(ctx, fd.get(), ai->ai_addr, ai->ai_addrlen, limit);
    if (!r) return dialWaitError(prefix, r.error());
    if (*r != 0) {
      if (!first) first = connectError(prefix, *r);
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return streamFromFd(std::move(fd), "tcp", address);
  }
  return first ? *first : Error(ErrorKind::kNetwork, prefix + "no address found");
}

}  // namespace

std::unique_ptr<Stream> streamFromFd(base::UniqueFd fd, std::string network, std::string address) {
  return std::make_unique<FdStream>(std::move(fd), std::move(network), std::move(address));
}

base::Result<std::unique_ptr<Stream>> dialStream(const base::Context& ctx,
                                                 const std::string& network,
                                                 const std::string& address,
                                                 base::Duration timeout) {
  if (auto e = ctx.err())
    return base::wrapPrefix(*e, fmt::format("dial {} {}: ", network, address));
  // A zero or negative timeout leaves only the context to bound the dial.
  std::optional<base::TimePoint> limit;
  if (timeout > base::Duration::zero()) limit = base::Clock::now() + timeout;
  if (network == "unix") return dialUnix(ctx, address, limit);
  if (network == "tcp") return dialTcp(ctx, address, limit);
  return base::errorf("dial {} {}: unknown network {}", network, address, base::quote(network));
}

}  // namespace vantrel::mysql
