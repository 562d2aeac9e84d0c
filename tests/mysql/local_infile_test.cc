// LOAD DATA LOCAL INFILE against a scripted peer: the client sends a file
// only when the running query names it and it is a regular file; every other
// request is answered with an empty file, reported as an error naming the
// requested file, and leaves the connection in step.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_peer_util.h"
#include "mysql/connection.h"
#include "mysql/server_error.h"
#include "mysql/wire.h"

namespace vantrel::mysql {
namespace {

using namespace testing;

const base::Context& bg() {
  static const base::Context c = base::Context::background();
  return c;
}

// A temporary directory holding a data file larger than one file packet, a
// FIFO and a subdirectory.
class LocalFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "vantrel-local-infile-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so it needs a writable buffer, and the final
    // name can be copied only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    data_ = dir_ + "/data.txt";
    // 150000 bytes exceed two packets of 64 KiB (131072), so at least three are needed. The
    // running number makes the lines differ, so a lost or swapped packet shows up in the
    // comparison.
    for (int i = 0; content_.size() < 150000; ++i) content_ += std::to_string(i) + "\tline\n";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a test reads it.
    std::ofstream(data_, std::ios::binary) << content_;
    fifo_ = dir_ + "/fifo";
    // Nothing ever opens this FIFO for writing, so a client that opened it in blocking mode would
    // hang the test.
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    subdir_ = dir_ + "/sub";
    std::filesystem::create_directory(subdir_);
  }
  void TearDown() override {
    // The error code overload keeps a failed cleanup from throwing out of the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_, data_, fifo_, subdir_, content_;
};

// What the peer saw of the client's answer to its file request.
struct FileAnswer {
  std::string content;       // the packets before the empty one, joined
  size_t packets = 0;        // non-empty packets
  size_t largestPacket = 0;  // bytes
  bool inOrder = true;       // sequence ids followed each other
};

// Plays the server side of one LOAD DATA LOCAL statement: the request for
// `name`, the client's packets up to the empty one, then `replies` (each
// its own packet, in order). Then answers one more command with OK, so the
// test can show the connection is still in step.
void serveLoad(PeerIo& io, const std::string& name, const std::vector<std::string>& replies,
               FileAnswer& answer) {
  ASSERT_TRUE(io.readPacket());  // the query
  // 0xfb followed by a file name is the server's request for that file. It answers the query,
  // which had id 0, so it carries id 1 and the client's first packet must carry 2.
  io.writePacket("\xfb" + name, 1);
  uint8_t want = 2;
  for (;;) {
    uint8_t seq = 0;
    auto p = io.readPacket(&seq);
    ASSERT_TRUE(p) << "the client must end the file with an empty packet";
    // A wrong id is recorded and not asserted, so the exchange runs to its end and the test can
    // report it after the join.
    if (seq != want) answer.inOrder = false;
    // Counts the empty packet too, so the replies continue the same sequence: with three data
    // packets the ids are 2, 3 and 4, the empty one is 5 and the first reply is 6.
    ++want;
    if (p->empty()) break;
    answer.content += *p;
    answer.packets++;
    answer.largestPacket = std::max(answer.largestPacket, p->size());
  }
  for (const std::string& reply : replies) io.writePacket(reply, want++);
  ASSERT_TRUE(io.readPacket());  // the next command
  // Each command starts a new sequence at 0, so its reply has id 1 whatever went before.
  io.writePacket(okPacket(), 1);
}

// Returns null after a failed login, with the failure already recorded, so callers must assert on
// the result before using it. Multi statements are switched on for the tests that send several
// statements in one query.
std::unique_ptr<Connection> loggedIn(ConnectionSettings s, bool localInfile) {
  s.localInfile = localInfile;
  s.multiStatements = true;
  auto conn = Connection::connect(bg(), s);
  EXPECT_TRUE(conn) << conn.error().text();
  return conn ? std::move(*conn) : nullptr;
}

// The info text simply takes the rest of the OK packet, with no length in front.
std::string okWithInfo(uint64_t affected, uint16_t status, std::string_view info) {
  return okPacket(affected, status) + std::string(info);
}

TEST_F(LocalFiles, CapabilityIsAskedForOnlyWhenEnabled) {
  for (bool enabled : {false, true}) {
    SCOPED_TRACE(enabled);
    uint32_t caps = 0;
    FakePeer peer([&](PeerIo& io) {
      std::string response = acceptLogin(io);
      WireReader r(response);
      // The capabilities are the first four bytes of the handshake response, so this sees what
      // really went over the wire.
      caps = r.u32().value_or(0);
    });
    auto conn = loggedIn(peer.settings(), enabled);
    ASSERT_TRUE(conn);
    // The script thread writes caps, so it must have finished before the value is read here.
    peer.join();
    EXPECT_EQ((caps & kClientLocalFiles) != 0, enabled);
    EXPECT_EQ((conn->clientCapabilities() & kClientLocalFiles) != 0, enabled);
  }
}

// The SQL text holds only '...', so the file is matched against the localFiles option and not
// against the statement. The wanted file is second in that list, which shows that the client looks
// past the first entry.
TEST_F(LocalFiles, SendsTheFileTheQueryNamesInPackets) {
  FileAnswer answer;
  FakePeer peer([&](PeerIo& io) {
    acceptLogin(io);
    serveLoad(io, data_, {okWithInfo(3, 0x0002, "Records: 3  Deleted: 0  Skipped: 0  Warnings: 0")},
              answer);
  });
  auto conn = loggedIn(peer.settings(), true);
  ASSERT_TRUE(conn);
  auto rows = conn->query(bg(), "LOAD DATA LOCAL INFILE '...' INTO TABLE t",
                          QueryOptions{.localFiles = {"other.txt", data_}});
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ((*rows)->affectedRows(), 3u);
  // Destroys the rows object before the connection takes its next command.
  rows->reset();
  EXPECT_TRUE(conn->ping(bg()));
  peer.join();
  // Comparing the joined packets with the whole file catches loss, repetition and reordering,
  // which the packet counts below would not.
  EXPECT_EQ(answer.content, content_);
  EXPECT_GT(answer.packets, 1u) << "a large file goes in several packets";
  EXPECT_LE(answer.largestPacket, 64u * 1024);
  EXPECT_TRUE(answer.inOrder);
}

TEST_F(LocalFiles, OtherRequestsAreAnsweredWithAnEmptyFile) {
  struct Case {
    std::string name;
    bool enabled;
    std::vector<std::string> named;  // what the query names
    std::string requested;           // what the server asks for
    std::string wantError;
  };
  // The first three requests are turned down before any file matters: the name is not listed, is
  // only a longer version of a listed one, or the feature is off. In the last three the query does
  // name the path, so the refusal has to come from looking at the path itself.
  const std::vector<Case> cases = {
      {"a file the statement does not name",
       true,
       {data_},
       "/etc/passwd",
       R"(local infile request for "/etc/passwd" refused: the statement names no such file)"},
      {"a name that only starts like the named one",
       true,
       {data_},
       data_ + ".bak",
       "local infile request for \"" + data_ + ".bak\" refused: the statement names no such file"},
      {"local infile not enabled",
       false,
       {data_},
       data_,
       "local infile request for \"" + data_ + "\" refused: local infile is not enabled"},
      {"a FIFO (opening it must not block)",
       true,
       {fifo_},
       fifo_,
       "local infile \"" + fifo_ + "\": not a regular file"},
      {"a directory",
       true,
       {subdir_},
       subdir_,
       "local infile \"" + subdir_ + "\": not a regular file"},
      {"a missing file",
       true,
       {dir_ + "/missing"},
       dir_ + "/missing",
       "local infile \"" + dir_ + "/missing\": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileAnswer answer;
    FakePeer peer([&](PeerIo& io) {
      acceptLogin(io);
      // The server accepts the empty file with OK, yet exec must still fail; otherwise a load that
      // sent nothing would look like a success.
      serveLoad(io, c.requested, {okWithInfo(0, 0x0002, "Records: 0  Deleted: 0")}, answer);
    });
    auto conn = loggedIn(peer.settings(), c.enabled);
    ASSERT_TRUE(conn);
    auto st = conn->exec(bg(), "LOAD DATA LOCAL INFILE ...", QueryOptions{.localFiles = c.named});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.wantError);
    // A refusal is an error of the statement, not of the connection. The ping proves it, because a
    // reply left unread would be taken for the ping's own answer.
    EXPECT_TRUE(conn->usable());
    EXPECT_TRUE(conn->ping(bg()));
    peer.join();
    EXPECT_EQ(answer.packets, 0u) << "nothing of any file may be sent";
    EXPECT_TRUE(answer.inOrder);
  }
}

TEST_F(LocalFiles, ServerErrorAfterARefusalStaysFindable) {
  FileAnswer answer;
  FakePeer peer([&](PeerIo& io) {
    acceptLogin(io);
    serveLoad(io, "/etc/shadow", {errPacket(1148, "42000", "The used command is not allowed")},
              answer);
  });
  auto conn = loggedIn(peer.settings(), true);
  ASSERT_TRUE(conn);
  auto st = conn->exec(bg(), "LOAD DATA LOCAL INFILE 'x'", QueryOptions{.localFiles = {data_}});
  ASSERT_FALSE(st);
  // The refusal comes first and the server's error is added after it. The typed lookup below must
  // still find code 1148 behind the client's own message.
  EXPECT_EQ(st.error().text(),
            "local infile request for \"/etc/shadow\" refused: the statement names no such file: "
            "Error 1148 (42000): The used command is not allowed");
  ASSERT_NE(asServerError(st.error()), nullptr);
  EXPECT_EQ(asServerError(st.error())->code, 1148);
  EXPECT_TRUE(conn->ping(bg()));
  peer.join();
  EXPECT_EQ(answer.packets, 0u);
}

// In a multi-statement reply, the results after a refused request are read
// and dropped, whether the refusal comes with the first result or a later one.
TEST_F(LocalFiles, RefusalInAMultiResultReplyKeepsTheConnectionInStep) {
  // This status announces that another result follows the current one.
  const uint16_t kMore = 0x0002 | kServerMoreResultsExists;
  // The replies after the file: an OK for the load, five packets for a one-row result, and a last
  // OK. The load's OK and the row set's closing EOF carry the more-results flag; the last OK does
  // not, and so ends the reply.
  const std::vector<std::string> afterFile = {okWithInfo(0, kMore, "Records: 0"),
                                              columnCount(1),
                                              columnDef("a"),
                                              eofPacket(),
                                              textRow({"1"}),
                                              eofPacket(kMore),
                                              okPacket(1)};
  {
    SCOPED_TRACE("refused first result");
    FileAnswer answer;
    FakePeer peer([&](PeerIo& io) {
      acceptLogin(io);
      serveLoad(io, "/etc/passwd", afterFile, answer);
    });
    auto conn = loggedIn(peer.settings(), true);
    ASSERT_TRUE(conn);
    // No localFiles are given, so every file request is refused. The query itself fails here, and
    // as the caller gets no rows object to read from, it must already have read the remaining
    // results.
    auto rows = conn->query(bg(), "LOAD ...; SELECT 1; DO 1");
    ASSERT_FALSE(rows);
    EXPECT_EQ(
        rows.error().text(),
        R"(local infile request for "/etc/passwd" refused: the statement names no such file)");
    EXPECT_TRUE(conn->ping(bg()));
    peer.join();
    EXPECT_EQ(answer.packets, 0u);
  }
  {
    SCOPED_TRACE("refused later result");
    FileAnswer answer;
    FakePeer peer([&](PeerIo& io) {
      acceptLogin(io);
      ASSERT_TRUE(io.readPacket());
      // The first statement succeeds and announces more, so the file request arrives as the second
      // result, with id 2.
      io.writePacket(okPacket(1, kMore), 1);
      io.writePacket("\xfb/etc/passwd", 2);
      auto empty = io.readPacket();
      ASSERT_TRUE(empty);
      EXPECT_EQ(*empty, "");
      // The client's empty packet took id 3, so the server goes on with 4.
      uint8_t seq = 4;
      for (const std::string& p : afterFile) io.writePacket(p, seq++);
      ASSERT_TRUE(io.readPacket());
      io.writePacket(okPacket(), 1);
    });
    auto conn = loggedIn(peer.settings(), true);
    ASSERT_TRUE(conn);
    auto rows = conn->query(bg(), "DO 1; LOAD ...; SELECT 1; DO 1");
    // The query succeeds because its first result is fine; the refusal appears only on moving to
    // the next one.
    ASSERT_TRUE(rows) << rows.error().text();
    auto next = (*rows)->nextResultSet(bg());
    ASSERT_FALSE(next);
    EXPECT_EQ(
        next.error().text(),
        R"(local infile request for "/etc/passwd" refused: the statement names no such file)");
    // The expected answer is a successful "no more results". An error would turn into true through
    // value_or and fail the check, so this also shows that the results after the refusal were
    // dropped.
    EXPECT_EQ((*rows)->nextResultSet(bg()).value_or(true), false);
    rows->reset();
    EXPECT_TRUE(conn->ping(bg()));
    peer.join();
  }
}

TEST_F(LocalFiles, SecondRequestBeforeTheReplyBreaksTheConnection) {
  FakePeer peer([&](PeerIo& io) {
    acceptLogin(io);
    ASSERT_TRUE(io.readPacket());
    io.writePacket("\xfb/etc/passwd", 1);
    ASSERT_TRUE(io.readPacket());
    // Id 3 follows the client's empty packet, so the sequence is correct and the failure comes
    // from the second request itself, sent where the reply to the first was due.
    io.writePacket("\xfb/etc/passwd", 3);
  });
  auto conn = loggedIn(peer.settings(), true);
  ASSERT_TRUE(conn);
  auto st = conn->exec(bg(), "LOAD ...");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().has(base::ErrorKind::kBadConnection)) << st.error().text();
  // Unlike a plain refusal, this leaves the connection unusable, so no ping follows.
  EXPECT_FALSE(conn->usable());
}

}  // namespace
}  // namespace vantrel::mysql
