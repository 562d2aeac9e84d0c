/*
 * Tests how option files become the settings of a group of servers, without touching the disk.
 * Text goes through readOptionFile, then groupInstanceCount finds how many servers it describes,
 * and serverGroupOptions builds the option lists, the -slave.opt flags and the environment for
 * that count. Ports and sockets are expected as ${...} placeholders, not as numbers or paths. The
 * order matters: the count from the second step is an input of the third.
 */
#include "driver/config/server_group.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "base/error.h"

namespace vantrel::driver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// The map is moved into the returned function, so the loader outlives the caller's argument. A
// path not in the map fails with ENOENT, as opening an absent file would.
OptionFileLoader memoryFiles(std::map<std::string, std::string> files) {
  return [files = std::move(files)](const std::string& path) -> base::Result<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return base::systemError("open " + path, ENOENT);
    return it->second;
  };
}

// A case's file includes its suite's my.cnf, which includes the test root's
// defaults, each found through the search directories; every [mysqld.N]
// becomes an instance with the shared groups, its own group, a server-id
// and the other instances' ports as variables; [ENV] names ports and
// sockets; -slave.opt goes where the directive says.
TEST(ServerGroupTest, GroupOfACaseFileWithIncludesReferencesAndEnvironment) {
  // The include names are relative: my.cnf is found under /root/cases/s, and
  // include/default_mysqld.cnf under /root.
  auto file = readOptionFile(
      "/root/cases/s/t/a.cnf",
      memoryFiles({
          {"/root/cases/s/t/a.cnf", "!include my.cnf\n[mysqld.2]\nreport-port=@mysqld.2.port\n"},
          {"/root/cases/s/my.cnf",
           "!include include/default_mysqld.cnf\n"
           "[mysqld.1]\nlog-bin=master-bin\nserver-id=11\n"
           "[mysqld.2]\n#!use-slave-opt\nlog-slave-updates\n"
           "[mysqld.3]\nloose-innodb\n"
           "[client]\nuser=nobody\n"
           "[ENV]\nMASTER_MYPORT= @mysqld.1.port\nSLAVE_MYSOCK= @mysqld.2.socket\n"
           "KEYS= @ENV.MYSQLTEST_VARDIR/std_data/keys.txt\nALIAS= @ENV.MASTER_MYPORT\n"},
          {"/root/include/default_mysqld.cnf", "[mysqld]\nkey_buffer_size=1M\nport=3306\n"},
      }),
      {"/root/cases/s", "/root"});
  ASSERT_TRUE(file) << file.error().text();
  auto count = groupInstanceCount(*file, "a.cnf");
  ASSERT_TRUE(count) << count.error().text();
  ASSERT_EQ(*count, 3);
  auto group = serverGroupOptions(*file, *count);
  ASSERT_TRUE(group) << group.error().text();
  // Server 1 keeps its own server-id=11, while 2 and 3 get their number. Server 2 joins lines from
  // both files, the included one first. The shared port=3306 and the [client] group must not show
  // up in any list.
  EXPECT_THAT(group->instances,
              ElementsAre(ElementsAre("key_buffer_size=1M", "log-bin=master-bin", "server-id=11"),
                          ElementsAre("key_buffer_size=1M", "log-slave-updates",
                                      "report-port=${SERVER_MYPORT_2}", "server-id=2"),
                          ElementsAre("key_buffer_size=1M", "loose-innodb", "server-id=3")));
  // The directive in [mysqld.2] replaces the default: server 3 gets no -slave.opt, though it comes
  // after the first.
  EXPECT_THAT(group->slaveOptions, ElementsAre(false, true, false));
  // ALIAS refers to a variable set earlier in [ENV] and takes its value, ${SERVER_MYPORT_1}.
  // MYSQLTEST_VARDIR is not set there, so KEYS keeps it as a placeholder, with the rest of the
  // path unchanged.
  EXPECT_THAT(group->environment, ElementsAre(Pair("MASTER_MYPORT", "${SERVER_MYPORT_1}"),
                                              Pair("SLAVE_MYSOCK", "${SERVER_MYSOCK_2}"),
                                              Pair("KEYS", "${MYSQLTEST_VARDIR}/std_data/keys.txt"),
                                              Pair("ALIAS", "${SERVER_MYPORT_1}")));
}

TEST(ServerGroupTest, BadGroupsAndReferencesAreNamed) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[mysqld.1]\n[mysqld.3]\n", "g.cnf: [mysqld.2] is missing"},
      {"[mysqld.1]\n[mysqld.x]\n", "g.cnf: [mysqld.x] is not a server number from 1 to 16"},
      {"[mysqld.1]\n[mysqld.17]\n", "[mysqld.17] is not a server number"},
      {"[mysqld.1]\n[mysqld.2]\n[ENV]\nP=@mysqld.3.port\n",
       "[ENV] P: unknown reference @mysqld.3.port"},
  };
  for (const Case& c : cases) {
    auto file = readOptionFile("/g.cnf", memoryFiles({{"/g.cnf", c.text}}));
    ASSERT_TRUE(file) << c.text;
    auto count = groupInstanceCount(*file, "g.cnf");
    // Either step may report the error. If both succeed, the text stays empty and the match below
    // fails, so a bad group that is accepted does not pass unnoticed.
    std::string error = count ? "" : count.error().text();
    if (count) {
      auto group = serverGroupOptions(*file, *count);
      if (!group) error = group.error().text();
    }
    EXPECT_THAT(error, HasSubstr(c.error)) << c.text;
  }
  // Without [mysqld.N] groups a file describes one server; -slave.opt then
  // goes to every server after the first.
  auto plain = readOptionFile("/p.cnf", memoryFiles({{"/p.cnf", "[mysqld]\nlocal-infile\n"}}));
  ASSERT_TRUE(plain);
  // The fallback of -1 keeps a failed count distinct from the valid answer 0.
  EXPECT_EQ(groupInstanceCount(*plain, "p.cnf").value_or(-1), 0);
  auto pair = readOptionFile("/q.cnf", memoryFiles({{"/q.cnf", "[mysqld.1]\n[mysqld.2]\n"}}));
  ASSERT_TRUE(pair);
  EXPECT_THAT(serverGroupOptions(*pair, 2)->slaveOptions, ElementsAre(false, true));
}

}  // namespace
}  // namespace vantrel::driver
