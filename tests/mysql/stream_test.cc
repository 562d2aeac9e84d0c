// Dialing and the socket stream: errors that name the address, end of
// stream, cancellation, cutting and closing under a blocked reader.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/unique_fd.h"
#include "mysql/connect_failure.h"
#include "mysql/connection.h"
#include "mysql/stream.h"

namespace vantrel::mysql {
namespace {

using base::ErrorKind;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-stream-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

base::UniqueFd listenUnix(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::listen(fd.get(), 4) != 0)
    return {};
  return fd;
}

TEST(Dial, UnixRoundTripAndEndOfStream) {
  TempDir dir;
  std::string path = dir.path() + "/s.sock";
  base::UniqueFd listener = listenUnix(path);
  ASSERT_TRUE(listener);
  auto ctx = base::Context::background();
  auto stream = dialStream(ctx, "unix", path, std::chrono::seconds(1));
  ASSERT_TRUE(stream) << stream.error().text();
  base::UniqueFd server(::accept(listener.get(), nullptr, nullptr));
  ASSERT_TRUE(server);
  ASSERT_TRUE((*stream)->write(ctx, "ping"));
  char buf[8] = {};
  ASSERT_EQ(::read(server.get(), buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ASSERT_EQ(::write(server.get(), "pong", 4), 4);
  server.reset();
  std::string got;
  for (;;) {
    auto n = (*stream)->read(ctx, buf, sizeof buf);
    if (!n) {
      EXPECT_EQ(n.error().kind(), ErrorKind::kEndOfStream);
      break;
    }
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "pong");
  EXPECT_TRUE((*stream)->close());
  EXPECT_TRUE((*stream)->close());
}

TEST(Dial, FailuresNameTheAddress) {
  TempDir dir;
  // A port that nothing listens on: bound, then released.
  base::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  ASSERT_EQ(::bind(probe.get(), reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&sin), &len), 0);
  std::string closedPort = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
  probe.reset();

  std::string missing = dir.path() + "/none.sock";
  // A file that is no socket, and a socket file nobody serves any more.
  std::string plain = dir.path() + "/plain.sock";
  { std::ofstream(plain) << "x"; }
  std::string stale = dir.path() + "/stale.sock";
  {
    base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", stale.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  struct Case {
    std::string network, address;
    ErrorKind kind;
    std::string text;
    ConnectFailure failure;
  } cases[] = {
      {"unix", missing, ErrorKind::kNetwork,
       "dial unix " + missing + ": connect: no such file or directory", ConnectFailure::kNoSocket},
      {"unix", plain, ErrorKind::kNetwork, "dial unix " + plain + ": connect: connection refused",
       ConnectFailure::kNoSocket},
      {"unix", stale, ErrorKind::kNetwork, "dial unix " + stale + ": connect: connection refused",
       ConnectFailure::kRefused},
      {"unix", std::string(120, 'p'), ErrorKind::kNetwork,
       "dial unix " + std::string(120, 'p') + ": invalid socket path length",
       ConnectFailure::kOther},
      {"tcp", closedPort, ErrorKind::kNetwork,
       "dial tcp " + closedPort + ": connect: connection refused", ConnectFailure::kRefused},
      {"tcp", "localhost", ErrorKind::kPlain, "dial tcp localhost: address must be host:port",
       ConnectFailure::kOther},
      {"tcp", "::1:3306", ErrorKind::kPlain, "dial tcp ::1:3306: address must be host:port",
       ConnectFailure::kOther},
      {"tcp", "[::1", ErrorKind::kPlain, "dial tcp [::1: address must be [host]:port",
       ConnectFailure::kOther},
      {"tcp", "127.0.0.1:99999", ErrorKind::kPlain,
       "dial tcp 127.0.0.1:99999: invalid port \"99999\"", ConnectFailure::kOther},
      {"udp", "x:1", ErrorKind::kPlain, "dial udp x:1: unknown network \"udp\"",
       ConnectFailure::kOther},
  };
  for (const Case& c : cases) {
    auto s = dialStream(base::Context::background(), c.network, c.address, std::chrono::seconds(1));
    ASSERT_FALSE(s) << c.address;
    EXPECT_EQ(s.error().kind(), c.kind) << c.address;
    EXPECT_EQ(s.error().text(), c.text);
    EXPECT_EQ(connectFailureName(classifyConnectFailure(s.error())), connectFailureName(c.failure))
        << c.address;
  }

  // A name that cannot resolve (the reason's words depend on the resolver).
  auto unknown =
      dialStream(base::Context::background(), "tcp", "nowhere.invalid:1", std::chrono::seconds(1));
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().text(), ::testing::StartsWith("dial tcp nowhere.invalid:1: lookup "));
  EXPECT_EQ(classifyConnectFailure(unknown.error()), ConnectFailure::kUnknownHost);

  // Through Connection::connect the dial error comes back unchanged.
  ConnectionSettings settings;
  settings.address = missing;
  auto conn = Connection::connect(base::Context::background(), settings);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().text(), "dial unix " + missing + ": connect: no such file or directory");
  EXPECT_EQ(conn.error().systemErrno(), ENOENT);

  auto cancelled = base::Context::background().withCancel();
  cancelled.cancel();
  auto c = dialStream(cancelled, "unix", missing, std::chrono::seconds(1));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().has(ErrorKind::kCanceled));
}

TEST(Stream, CancelAndCloseEndABlockedRead) {
  for (bool viaClose : {false, true}) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    base::UniqueFd other(fds[1]);
    auto stream = streamFromFd(base::UniqueFd(fds[0]), "unix", "pair");
    auto ctx = base::Context::background().withCancel();
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (viaClose)
        (void)stream->close();
      else
        ctx.cancel();
    });
    char buf[4];
    auto r = stream->read(ctx, buf, sizeof buf);
    stopper.join();
    ASSERT_FALSE(r);
    if (viaClose) {
      EXPECT_EQ(r.error().kind(), ErrorKind::kNetwork);
      EXPECT_EQ(r.error().text(), "read unix pair: use of closed network connection");
    } else {
      EXPECT_EQ(r.error().kind(), ErrorKind::kCanceled);
    }
  }
}

// Reads block in the kernel; what ends them is the context: its deadline
// passing during a read, a later read under another context that is
// cancelled, and a read whose data is already there under an ended context.
TEST(Stream, ContextsReachReadsThatBlockOrNeverBlock) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  base::UniqueFd other(fds[1]);
  auto stream = streamFromFd(base::UniqueFd(fds[0]), "unix", "pair");
  char buf[4];

  // Data that is there is read under a live context, several times with the
  // same context and with another one.
  base::Context live = base::Context::background().withCancel();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(::write(other.get(), "ab", 2), 2);
    auto r = stream->read(i == 2 ? base::Context::background() : live, buf, sizeof buf);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, 2u);
  }

  // Data is waiting, but the context ended: no read.
  ASSERT_EQ(::write(other.get(), "cd", 2), 2);
  base::Context ended = base::Context::background().withCancel();
  ended.cancel();
  auto refused = stream->read(ended, buf, sizeof buf);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kCanceled);
  auto waiting = stream->read(live, buf, sizeof buf);
  ASSERT_TRUE(waiting) << waiting.error().text();

  // Nothing comes: the deadline ends the blocked read.
  auto r = stream->read(base::Context::background().withTimeout(std::chrono::milliseconds(50)), buf,
                        sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kDeadlineExceeded);
  // The read's reply is lost with it: the stream is cut.
  auto after = stream->read(live, buf, sizeof buf);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind(), ErrorKind::kNetwork);
}

bool fdOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A cut from another thread wakes a blocked reader and fails every later
// read and write, but keeps the descriptor until close(); close releases it
// once, so a second close cannot hit a descriptor that reused the number.
TEST(Stream, ShutdownCutsAndCloseReleasesOnce) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  base::UniqueFd other(fds[1]);
  const int mine = fds[0];
  auto stream = streamFromFd(base::UniqueFd(mine), "unix", "pair");
  auto ctx = base::Context::background();

  std::thread cutter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stream->shutdown();
  });
  char buf[4];
  auto r = stream->read(ctx, buf, sizeof buf);
  cutter.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "read unix pair: use of closed network connection");
  auto w = stream->write(ctx, "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "write unix pair: use of closed network connection");
  stream->shutdown();  // again: harmless
  EXPECT_TRUE(fdOpen(mine));

  EXPECT_TRUE(stream->close());
  EXPECT_FALSE(fdOpen(mine));
  // The number is free again; whoever takes it next must keep it.
  int reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reused, 0);
  base::UniqueFd reusedOwner(reused);
  EXPECT_TRUE(stream->close());
  stream.reset();
  EXPECT_TRUE(fdOpen(reused));
}

// Closing under a blocked reader ends the read, and the descriptor is gone
// once that read has returned.
TEST(Stream, CloseUnderBlockedReaderReleasesAfterTheRead) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  base::UniqueFd other(fds[1]);
  const int mine = fds[0];
  auto stream = streamFromFd(base::UniqueFd(mine), "unix", "pair");
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(stream->close());
  });
  char buf[4];
  auto r = stream->read(base::Context::background(), buf, sizeof buf);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::kNetwork);
  EXPECT_FALSE(fdOpen(mine));
}

}  // namespace
}  // namespace vantrel::mysql
