// The options of runs on servers that run already (--server), the password
// sources and the TLS options: parsing, the refusals that name the value at
// fault, and what reaches the run request.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "driver/config/connection_options.h"
#include "driver/config/credentials.h"
#include "driver/config/server_address.h"
#include "driver/config/suite_config.h"
#include "driver/config/tls_options.h"
#include "driver/run.h"
#include "driver/servers/external_server.h"
#include "mysql/connect_failure.h"
#include "mysql/server_error.h"
#include "mysql/tls_policy.h"
#include "temp_tree_util.h"

namespace vantrel::driver {
namespace {

using ::testing::HasSubstr;
using testing::TempTree;

// Each good address must survive a round trip: the brackets of an IPv6 address are stripped from
// the host, and text() puts them back, so "[::1]:65535" gives host "::1" and prints as it was
// typed.
TEST(ServerAddressTest, Parse) {
  struct Case {
    std::string text, host, port;
  } good[] = {
      {"127.0.0.1:3306", "127.0.0.1", "3306"},
      {"db.example-1.org:1", "db.example-1.org", "1"},
      {"[::1]:65535", "::1", "65535"},
      {"[fe80::1%eth0]:3306", "fe80::1%eth0", "3306"},
  };
  for (const Case& c : good) {
    auto s = parseServerAddress(c.text);
    ASSERT_TRUE(s) << c.text << ": " << s.error().text();
    EXPECT_EQ(s->host, c.host);
    EXPECT_EQ(s->port, c.port);
    EXPECT_EQ(s->text(), c.text);
  }
  // Two message endings separate a wrong shape from a wrong port. "h:" counts as a port error
  // because the colon is there, whereas "::1:3306" has the wrong shape: without brackets the end
  // of the address is ambiguous.
  const std::string malformed = ": expected HOST:PORT, or [ADDRESS]:PORT for IPv6";
  const std::string badPort = ": the port must be a number from 1 to 65535";
  // The ports cover both sides of the range (0 and 65536), a sign, and a number too large for 32
  // bits, which must be refused and not wrap around. The line break in "h\n:1" must come out
  // escaped, so that the message stays on one line.
  struct Bad {
    std::string text, message;
  } bad[] = {
      {"", "--server \"\"" + malformed},
      {"localhost", "--server \"localhost\"" + malformed},
      {":3306", "--server \":3306\"" + malformed},
      {"::1:3306", "--server \"::1:3306\"" + malformed},
      {"[::1]3306", "--server \"[::1]3306\"" + malformed},
      {"[db]:3306", "--server \"[db]:3306\"" + malformed},
      {"a b:1", "--server \"a b:1\"" + malformed},
      {"h\n:1", "--server \"h\\n:1\"" + malformed},
      {"h:", "--server \"h:\"" + badPort},
      {"h:0", "--server \"h:0\"" + badPort},
      {"h:65536", "--server \"h:65536\"" + badPort},
      {"h:99999999999", "--server \"h:99999999999\"" + badPort},
      {"h:-1", "--server \"h:-1\"" + badPort},
  };
  // The assertion has to stop the test here, because error() on the next line is meaningful only
  // after a failed parse.
  for (const Bad& b : bad) {
    auto s = parseServerAddress(b.text);
    ASSERT_FALSE(s) << b.text;
    EXPECT_EQ(s.error().text(), b.message);
  }
}

// No servers give an empty string and not a line with an empty list. IPv6 addresses get their
// brackets back, which keeps the port readable in the comma-separated list.
TEST(ServerAddressTest, SummaryLineNamesTheServers) {
  EXPECT_EQ(externalServersLine({}), "");
  EXPECT_EQ(externalServersLine({{"127.0.0.1", "3306"}, {"::1", "3307"}}),
            "[SERVERS] external 127.0.0.1:3306,[::1]:3307 (no instance started; retries ran on "
            "the same server)\n");
}

// Names go to a mode and back, so the parser and sslModeName must agree on the spelling.
TEST(TlsOptionsTest, Modes) {
  for (std::string_view name :
       {"disabled", "preferred", "required", "verify-ca", "verify-identity"}) {
    auto mode = parseSslMode(name);
    ASSERT_TRUE(mode) << name;
    EXPECT_EQ(mysql::sslModeName(*mode), name);
  }
  // The round trip alone would also pass if two names were swapped in both functions; this ties
  // one name to its enumerator.
  EXPECT_EQ(*parseSslMode("verify-ca"), mysql::SslMode::kVerifyCa);
  // Spelling is exact: upper case and underscores are refused, and so is an empty value, which
  // does not fall back to a default mode.
  for (std::string_view bad : {"", "VERIFY_CA", "verify_ca", "on"}) {
    auto mode = parseSslMode(bad);
    ASSERT_FALSE(mode) << bad;
    EXPECT_EQ(mode.error().text(), "--ssl-mode \"" + std::string(bad) +
                                       "\": unknown mode; use disabled, preferred, required, "
                                       "verify-ca or verify-identity");
  }
}

// One TlsOptions value is changed step by step, so each check depends on the mode and files left
// by the step before it. The order of the steps matters.
TEST(TlsOptionsTest, FilesAreCheckedAndCarried) {
  TempTree t;
  const std::string ca = t.write("ca.pem", "x");
  const std::string dir = t.mkdir("dir");
  TlsOptions tls;
  tls.mode = mysql::SslMode::kVerifyIdentity;
  tls.ca = ca;
  EXPECT_TRUE(checkTlsFiles(tls));
  // withTls starts from default settings here, so the mode and the CA path seen below can come
  // only from tls.
  const mysql::ConnectionSettings s = withTls({}, tls);
  EXPECT_EQ(s.sslMode, mysql::SslMode::kVerifyIdentity);
  EXPECT_EQ(s.sslCa, ca);

  tls.ca = t.at("none.pem");
  EXPECT_EQ(checkTlsFiles(tls).error().text(),
            "--ssl-ca \"" + t.at("none.pem") + "\": no such file or directory");
  // A path that exists is not enough: a directory gets a message of its own, different from that
  // of a missing file.
  tls.ca = dir;
  EXPECT_EQ(checkTlsFiles(tls).error().text(), "--ssl-ca \"" + dir + "\": not a regular file");
  // An empty path means that no CA was given, so the refusal is no longer about a file but about
  // the mode: verify-identity, still set from above, cannot work without an authority.
  tls.ca = "";
  EXPECT_EQ(checkTlsFiles(tls).error().text(),
            "--ssl-mode verify-identity needs --ssl-ca: the authority that signed the server's "
            "certificate");
  // The mode has to change as well, since with verify-identity the empty CA would still be a
  // reason to refuse. Under required no CA is demanded, and the certificate without its key is
  // what gets reported.
  tls.mode = mysql::SslMode::kRequired;
  tls.cert = ca;
  EXPECT_EQ(checkTlsFiles(tls).error().text(),
            "--ssl-cert and --ssl-key go together: give both or neither");

  // The server's RSA key for caching_sha2_password: a file checked like the
  // others, and the permission to ask the server for it.
  TlsOptions keyed;
  keyed.serverPublicKey = t.at("no-key.pem");
  EXPECT_EQ(checkTlsFiles(keyed).error().text(),
            "--server-public-key \"" + t.at("no-key.pem") + "\": no such file or directory");
  // The file holds just "x" and still passes: the check looks at whether the path is a regular
  // file, not at whether its content is a usable key.
  keyed.serverPublicKey = ca;
  keyed.getServerPublicKey = true;
  EXPECT_TRUE(checkTlsFiles(keyed));
  const mysql::ConnectionSettings withKey = withTls({}, keyed);
  EXPECT_EQ(withKey.serverPublicKey, ca);
  EXPECT_TRUE(withKey.getServerPublicKey);
}

// The password is the first line without its line ending. Both "\n" and "\r\n" are cut off, a
// missing line ending is fine, later lines are ignored, and spaces at either end belong to the
// password.
TEST(CredentialsTest, PasswordFile) {
  TempTree t;
  // The mode is set with chmod after writing, so it is exact whatever the umask of the test
  // process. The octal value matters, as the warning below quotes it.
  auto file = [&](const std::string& name, const std::string& content, mode_t mode) {
    const std::string path = t.write(name, content);
    ::chmod(path.c_str(), mode);
    return path;
  };
  struct Case {
    std::string content;
    std::string password;
  } good[] = {
      {"s3cret\n", "s3cret"},
      {"s3cret", "s3cret"},
      {"s3cret\r\nsecond line\n", "s3cret"},
      {" spaced out \n", " spaced out "},
  };
  // The same file "pw" is rewritten for each case. With mode 0600 the warning must stay empty, so
  // it is declared afresh in the loop.
  for (const Case& c : good) {
    std::string warning;
    auto pw = readPasswordFile(file("pw", c.content, 0600), warning);
    ASSERT_TRUE(pw) << pw.error().text();
    EXPECT_EQ(*pw, c.password);
    EXPECT_EQ(warning, "");
  }
  std::string warning;
  // Mode 0644 lets group and others read the file. That brings a warning but no refusal: the
  // password is still returned.
  const std::string open = file("open", "s3cret\n", 0644);
  EXPECT_EQ(*readPasswordFile(open, warning), "s3cret");
  EXPECT_EQ(warning, "vantrel: warning: password file \"" + open +
                         "\" may be read by other users (mode 0644); chmod 600 it\n");

  // The second line holds text, yet the file is refused: an empty first line is not skipped in
  // search of a password.
  const std::string empty = file("empty", "\nsecond\n", 0600);
  EXPECT_EQ(readPasswordFile(empty, warning).error().text(),
            "--password-file \"" + empty + "\": no password on its first line");
  EXPECT_EQ(readPasswordFile(t.at("none"), warning).error().text(),
            "--password-file \"" + t.at("none") + "\": no such file or directory");
  // One byte over the limit, the smallest size that must be refused.
  const std::string big = file("big", std::string(kMaxPasswordFileSize + 1, 'x'), 0600);
  EXPECT_EQ(readPasswordFile(big, warning).error().text(),
            "--password-file \"" + big + "\": larger than 65536 bytes");
  EXPECT_EQ(readPasswordFile(t.mkdir("d"), warning).error().text(),
            "--password-file \"" + t.at("d") + "\": not a regular file");
}

// An error keeps its full text and gains a prefix with the server and a short reason in words. The
// reason comes from the kind of failure or from the server's error number, such as 1698 for a
// refused login or 1049 for a missing database.
TEST(ConnectFailureTest, NamedForThePerson) {
  // Builds a failure as the dialer would report it: the errno is attached as a detail and does not
  // appear in the text, which lets the test check further down that it survives the wrapping.
  auto system = [](mysql::ConnectFailure failure, int err) {
    return mysql::connectFailureError(
        failure, err,
        base::Error(base::ErrorKind::kNetwork, "dial tcp h:1: connect: x",
                    std::make_shared<base::SystemErrorDetail>(err)));
  };
  const ServerAddress at{"h", "1"};
  // Only the words in the middle are listed; the loop adds the server before them and the original
  // error text after them. The last entry, a plain end of stream without a classification, shows
  // the fallback "connection failed".
  struct Case {
    base::Error err;
    std::string words;
  } cases[] = {
      {system(mysql::ConnectFailure::kRefused, ECONNREFUSED),
       "connection refused, nothing listens there"},
      {system(mysql::ConnectFailure::kUnreachable, EHOSTUNREACH), "host unreachable"},
      {system(mysql::ConnectFailure::kTimedOut, ETIMEDOUT), "timed out"},
      // The check's own limit ended the attempt.
      {base::wrapPrefix(base::deadlineExceededError(), "read: "), "timed out"},
      {system(mysql::ConnectFailure::kUnknownHost, -2), "unknown host"},
      {mysql::connectFailureError(mysql::ConnectFailure::kClosedDuringHandshake, 0,
                                  base::Error(base::ErrorKind::kEndOfStream, "EOF")),
       "the server closed the connection during the handshake"},
      {mysql::serverError(1698, "28000", "Access denied for user 'root'@'localhost'"),
       "authentication failed (check --user and the password)"},
      {mysql::authenticationError("this authentication plugin is not supported: dialog"),
       "authentication failed (check --user and the password)"},
      {mysql::serverError(1049, "42000", "Unknown database 'test'"),
       "the database test, where cases run, does not exist"},
      {mysql::tlsError(base::ErrorKind::kNetwork, "tls handshake: certificate verify failed"),
       "TLS failed (check --ssl-mode and --ssl-ca)"},
      {mysql::serverError(3159, "HY000",
                          "Connections using insecure transport are prohibited while "
                          "--require_secure_transport=ON."),
       "TLS failed (check --ssl-mode and --ssl-ca)"},
      {mysql::serverError(1040, "08004", "Too many connections"),
       "the server turned the connection away (too many connections, or this host is blocked or "
       "not allowed)"},
      {base::Error(base::ErrorKind::kEndOfStream, "EOF"), "connection failed"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(namedConnectFailure(at, c.err, mysql::SslMode::kPreferred).text(),
              "server h:1: " + c.words + ": " + c.err.text());
  // This address differs on purpose from the "h:1" inside the error text: the prefix must come
  // from the argument, while the original text stays untouched behind it.
  const ServerAddress server{"127.0.0.1", "1"};
  const base::Error named = namedConnectFailure(
      server, system(mysql::ConnectFailure::kRefused, ECONNREFUSED), mysql::SslMode::kPreferred);
  EXPECT_EQ(named.text(),
            "server 127.0.0.1:1: connection refused, nothing listens there: dial tcp h:1: "
            "connect: x");
  // Naming the failure must not lose the errno, so callers can still tell a refused connection by
  // its number and need not search the text.
  EXPECT_EQ(named.systemErrno(), ECONNREFUSED);
  // A refused login without TLS may be a server that demands it.
  const base::Error denied = mysql::serverError(1045, "28000", "Access denied");
  // The two checks use the same error and differ in the mode alone. Under required the hint about
  // TLS would be pointless, as the login already went over TLS; under disabled it is added to the
  // hint about the password.
  EXPECT_EQ(namedConnectFailure(server, denied, mysql::SslMode::kRequired).text(),
            "server 127.0.0.1:1: authentication failed (check --user and the password): Error "
            "1045 (28000): Access denied");
  EXPECT_EQ(namedConnectFailure(server, denied, mysql::SslMode::kDisabled).text(),
            "server 127.0.0.1:1: authentication failed (check --user and the password, and, with "
            "--ssl-mode disabled, whether the server requires TLS): Error 1045 (28000): Access "
            "denied");
}

// An empty file is valid and leaves the defaults in place. The later parses reuse cfg, so the
// values read from the second text replace those defaults.
TEST(ExternalSuiteConfigTest, InitDatabaseAndSharedServer) {
  SuiteConfig cfg;
  ASSERT_TRUE(parseSuiteConfig("", cfg));
  EXPECT_EQ(cfg.initDatabase, "tirnavale");
  EXPECT_FALSE(cfg.sharedServer);
  ASSERT_TRUE(parseSuiteConfig("init-database: test\nshared-server: true\n", cfg));
  EXPECT_EQ(cfg.initDatabase, "test");
  EXPECT_TRUE(cfg.sharedServer);
  EXPECT_EQ(parseSuiteConfig("user: a\ninit-database: ''\n", cfg).error().text(),
            "vantrel.yaml: line 2: init-database must name a database");
  EXPECT_THAT(parseSuiteConfig("shared-server: 2\n", cfg).error().text(),
              HasSubstr("as a boolean for shared-server"));
}

// runMain with a stand-in for executeRun that keeps the request.
class ExternalRunMainTest : public ::testing::Test {
 protected:
  // The status starts at -1, a value none of the tests expects, so an unset result cannot pass for
  // success (0) or for a refusal (2).
  struct Outcome {
    int status = -1;
    std::string err;
  };

  // The two cases give a run something to select. The executable is a bare shell script with its
  // execute bit set: enough for the option checks, and not started here, because run() replaces
  // the step that would execute it.
  void SetUp() override {
    t_.addCase("a", "z");
    t_.addCase("a", "y");
    runs_ = t_.mkdir("runs");
    exe_ = t_.write("bin/dovrix", "#!/bin/sh\n");
    ASSERT_EQ(::chmod(exe_.c_str(), 0755), 0);
  }

  // Runs the real option handling up to the point where a run would begin and returns the exit
  // status with the text written to err. The request itself lands in request_, which keeps its old
  // value if the options are refused; check called_ or the status before reading it.
  Outcome run(std::vector<std::string> args) {
    std::ostringstream out, err;
    // Cleared on each call, or a refused run would look as if it had reached the request because
    // of an earlier one.
    called_ = false;
    ProgramIo io{out, err};
    // Variables come from env_ and not from the process, so a password set in the developer's
    // shell cannot change a result. Nullptr stands for an unset variable, which differs from one
    // set to the empty string.
    io.env = [this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    };
    // Put in front, so that the arguments of a test follow the common ones.
    args.insert(args.begin(), {"--run-dir", runs_, "--test-root", t_.path()});
    // Reports success without running anything, so a status other than 0 comes from the handling
    // of the options.
    const int status = runMain(args, io, [&](const RunRequest& req, const ProgramIo&) {
      called_ = true;
      request_ = req;
      return base::ok();
    });
    return {status, err.str()};
  }

  TempTree t_;
  std::string runs_, exe_;
  std::map<std::string, std::string> env_;
  bool called_ = false;
  RunRequest request_;
};

// Each refusal must end with status 2, write its message and nothing else, and come before the run
// is requested. The whole of err is compared, so an additional warning would fail the test too.
TEST_F(ExternalRunMainTest, Refusals) {
  // Serves both as a key and as a password file. It exists, so the refusals that use it are about
  // the combination of options and not about a missing file.
  const std::string pem = t_.write("ca.pem", "x");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--server", "127.0.0.1:3306", "--dovrix", exe_},
       "--server and --dovrix exclude each other: vantrel either starts instances of --dovrix or "
       "runs on servers that run already"},
      {{"--server", "127.0.0.1"},
       "--server \"127.0.0.1\": expected HOST:PORT, or [ADDRESS]:PORT for IPv6"},
      {{"--server", "h:1", "--parameter", "a=b"},
       "--parameter sets up the instances vantrel starts; a server given with --server runs with "
       "its own settings"},
      {{"--server", "h:1", "-j", "2"},
       "-j 2 with 1 servers: each worker needs a server of its own; give as many --server "
       "options, or set shared-server: true in vantrel.yaml if the cases may share one"},
      {{"--server", "h:1", "--server", "h:2", "-j", "3"},
       "-j 3 with 2 servers: each worker needs a server of its own; give as many --server "
       "options, or set shared-server: true in vantrel.yaml if the cases may share one"},
      {{"--server", "h:1", "--server", "h:2", "--server", "h:1"},
       "--server h:1 is given twice: workers would share it; set shared-server: true in "
       "vantrel.yaml if the cases may share one"},
      {{"--server", "h:1", "--ssl-mode", "strict"},
       "--ssl-mode \"strict\": unknown mode; use disabled, preferred, required, verify-ca or "
       "verify-identity"},
      {{"--server", "h:1", "--ssl-ca", t_.at("none.pem")},
       "--ssl-ca \"" + t_.at("none.pem") + "\": no such file or directory"},
      {{"--dovrix", exe_, "--ssl-key", pem},
       "--ssl-cert and --ssl-key go together: give both or "
       "neither"},
      {{"--server", "h:1", "--password", "a", "--password-file", pem},
       "--password and --password-file exclude each other: give the password one way"},
      {{"--server", "h:1", "--password-file", t_.at("none")},
       "--password-file \"" + t_.at("none") + "\": no such file or directory"},
      {{"--server", "h:1", "--server", "h:2", "--query", "SELECT 1"},
       "--query runs on one server: give --server once"},
      {{"--server", "h:1", "--query", "SELECT 1", "--init-files", "x.sql"},
       "--init-files, --user and --password apply to cases"},
      {{"--dovrix", exe_, "--query", "SELECT 1", "--password-file", pem},
       "--password-file applies to cases, and to --query with --server"},
  };
  for (const Case& c : cases) {
    Outcome o = run(c.args);
    EXPECT_EQ(o.status, 2) << c.message;
    EXPECT_EQ(o.err, c.message + "\n");
    EXPECT_FALSE(called_) << c.message;
  }
}

// The first half runs without a vantrel.yaml and sees the defaults. The second half writes one,
// which then applies to each later run in this test, including the query at the end.
TEST_F(ExternalRunMainTest, ServersWorkersAndTlsReachTheRequest) {
  const std::string ca = t_.write("ca.pem", "x");
  Outcome o = run({"--server", "127.0.0.1:3306", "--server", "[::1]:3307", "--ssl-mode",
                   "verify-ca", "--ssl-ca", ca});
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_TRUE(called_);
  ASSERT_EQ(request_.servers.size(), 2u);
  EXPECT_EQ(request_.servers[1].text(), "[::1]:3307");
  EXPECT_EQ(request_.workers, 2);  // one per server
  // With --server there is nothing to start, so no executable may be set.
  EXPECT_EQ(request_.executable, "");
  EXPECT_EQ(request_.setup.tls.mode, mysql::SslMode::kVerifyCa);
  EXPECT_EQ(request_.setup.tls.ca, ca);
  EXPECT_EQ(request_.setup.initDatabase, "tirnavale");

  // Fewer workers than servers use the first ones; more need a shared server.
  ASSERT_EQ(run({"--server", "h:1", "--server", "h:2", "-j", "1"}).status, 0);
  // An explicit -j below the number of servers wins over the default of one worker per server.
  EXPECT_EQ(request_.workers, 1);
  t_.write("vantrel.yaml",
           "shared-server: true\ninit-database: test\nparameters: [character_set_server=utf8]\n");
  // The same kind of command is refused in the test above (-j 3 with 2 servers); shared-server:
  // true is what permits three workers on one server.
  o = run({"--server", "h:1", "-j", "3"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(request_.workers, 3);
  EXPECT_EQ(request_.setup.initDatabase, "test");
  // Three workers on one server would see each other's changes as leaks, so the state check is
  // switched off.
  EXPECT_EQ(request_.setup.stateCheck.mode, StateCheckMode::kOff);
  // A repeated address is accepted once sharing is allowed, and it counts twice for the default
  // number of workers: two options, two workers.
  ASSERT_EQ(run({"--server", "h:1", "--server", "h:1"}).status, 0);
  EXPECT_EQ(request_.workers, 2);
  // This is still the output of the -j 3 run, as the run just above did not store its outcome.
  // Both warnings are expected, in this order and with nothing else.
  EXPECT_EQ(o.err,
            "vantrel: warning: the parameters of vantrel.yaml do not apply to a server given with "
            "--server\nvantrel: warning: check-state is off: with shared-server the workers' "
            "cases share their servers\n");
  // A server per worker keeps the check.
  ASSERT_EQ(run({"--server", "h:1", "--server", "h:2"}).status, 0);
  // What counts is whether workers really share a server. shared-server is still true here, but
  // two workers on two different servers do not meet, so the check stays on.
  EXPECT_EQ(request_.setup.stateCheck.mode, StateCheckMode::kFail);

  // Query mode on a server takes the user and password of its connection.
  o = run({"--server", "h:1", "--query", "SELECT 2", "--user", "u", "--password", "p"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(request_.setup.user, "u");
  EXPECT_EQ(request_.setup.password, "p");
  // A query replaces the cases: those in the tree are not selected.
  EXPECT_TRUE(request_.cases.empty());
}

// The command line wins over the environment, and the environment over vantrel.yaml. The YAML
// password is present throughout, so each higher source has something to override.
TEST_F(ExternalRunMainTest, PasswordSourcesInOrder) {
  t_.write("vantrel.yaml", "password: from-yaml\n");
  const std::string file = t_.write("pw", "from-file\n");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  const std::vector<std::string> server = {"--server", "h:1"};
  // Checks the status with EXPECT because ASSERT returns without a value, which a lambda returning
  // a string does not allow. After a failed run the password returned would be that of an earlier
  // request.
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), server.begin(), server.end());
    Outcome o = run(extra);
    EXPECT_EQ(o.status, 0) << o.err;
    return request_.setup.password;
  };
  EXPECT_EQ(with({}), "from-yaml");
  // Stays set for the next three calls, which is how the two options are shown to win over it.
  env_[kPasswordVariable] = "from-env";
  EXPECT_EQ(with({}), "from-env");
  EXPECT_EQ(with({"--password-file", file}), "from-file");
  EXPECT_EQ(with({"--password", "from-option"}), "from-option");
  env_[kPasswordVariable] = "";  // set but empty: as if unset
  EXPECT_EQ(with({}), "from-yaml");
  // The same sources serve instances of our own.
  EXPECT_EQ(with({"--password-file", file}), "from-file");
  // With the variable gone, the file competes only with vantrel.yaml in the run on our own
  // instance.
  env_.clear();
  Outcome o = run({"--dovrix", exe_, "--password-file", file});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(request_.setup.password, "from-file");
}

}  // namespace
}  // namespace vantrel::driver
