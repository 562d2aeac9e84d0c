// `connect` when the case's base settings reach the server over TCP only (a
// server that runs already): every way of naming the local server reaches
// that server, and other hosts are dialled as written.
#include <gtest/gtest.h>

#include "casescript/interpreter/session_commands.h"

namespace vantrel::casescript {
namespace {

TEST(TcpOnlyConnectTest, TheLocalServerIsTheOneOverTcp) {
  mysql::ConnectionSettings base;
  base.network = "tcp";
  base.address = "db.example:3306";
  base.database = "test";
  struct Case {
    std::vector<std::string> args;
    std::string address;
  } cases[] = {
      {{"c1", "localhost", "root"}, "db.example:3306"},
      {{"c1", "", "root"}, "db.example:3306"},
      {{"c1", "localhost", "root", "", "", "", "/var/run/mysqld/mysqld.sock"}, "db.example:3306"},
      {{"c1", "localhost", "root", "", "", "", "", "socket"}, "db.example:3306"},
      {{"c1", "db.example", "root"}, "db.example:3306"},
      {{"c1", "other", "root", "", "", "3307"}, "other:3307"},
      {{"c1", "::1", "root"}, "[::1]:3306"},
  };
  for (const Case& c : cases) {
    auto s = connectSettings(base, c.args, "3306");
    ASSERT_TRUE(s) << c.args[1] << ": " << s.error().text();
    EXPECT_EQ(s->network, "tcp") << c.args[1];
    EXPECT_EQ(s->address, c.address) << c.args[1];
    EXPECT_EQ(s->user, "root");
  }
}

}  // namespace
}  // namespace vantrel::casescript
