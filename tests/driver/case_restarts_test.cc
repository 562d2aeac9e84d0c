// What an expect file asks for.
#include "driver/pool/case_restarts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::driver {
namespace {

using ::testing::HasSubstr;

// The last request line wins outright: in "restart: --a=1", blank line, "wait", the later "wait"
// clears both the restart flag and the options gathered before it. Options lose their leading "--"
// and are split on runs of spaces.
TEST(ParseExpectFileTest, ReadsWaitRestartAndItsOptions) {
  struct Case {
    std::string text;
    bool restart;
    std::vector<std::string> parameters;
  };
  const std::vector<Case> cases = {
      {"wait\n", false, {}},
      {"restart\n", true, {}},
      {"restart", true, {}},
      {"restart:\n", true, {}},
      {"restart: --innodb-page-size=8k  --skip-log-bin\n",
       true,
       {"innodb-page-size=8k", "skip-log-bin"}},
      // A line of options alone asks for nothing.
      {"restart: --a=1\n--b=2\n", true, {"a=1"}},
      // write_line appends: the latest request counts.
      {"wait\nrestart\n", true, {}},
      {"restart: --a=1\n\nwait\n", false, {}},
  };
  for (const Case& c : cases) {
    auto request = parseExpectFile(c.text);
    // This must be an ASSERT, since the lines below dereference the request, which holds no value
    // after an error.
    ASSERT_TRUE(request) << c.text << ": " << request.error().text();
    EXPECT_EQ(request->restart, c.restart) << c.text;
    EXPECT_EQ(request->parameters, c.parameters) << c.text;
  }
}

// The request word is matched whole, so "restart_abort" is not taken for "restart", and an empty
// text is an error, not a wait. A bare "--" is refused even when a valid option follows it.
TEST(ParseExpectFileTest, RefusesOtherRequestsAndWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "unsupported request \"\""},
      {"restart_abort: --x\n", "unsupported request \"restart_abort: --x\""},
      {"restart_bindir /usr/sbin\n", "unsupported request"},
      {"restart: innodb\n", "invalid server option \"innodb\""},
      {"restart: -- --a\n", "invalid server option \"--\""},
  };
  for (const auto& [text, message] : cases) {
    auto request = parseExpectFile(text);
    ASSERT_FALSE(request) << text;
    EXPECT_THAT(request.error().text(), HasSubstr(message)) << text;
  }
}

// Only the last component of the instance directory goes into the name.
TEST(ParseExpectFileTest, TheFileIsNamedAfterTheInstanceDirectory) {
  EXPECT_EQ(expectFilePath("/w/tmp", "/w/mysqld.1"), "/w/tmp/mysqld.1.expect");
}

}  // namespace
}  // namespace vantrel::driver
