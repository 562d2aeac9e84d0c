#include "instance/parameters.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace vantrel::instance {
namespace {

struct MergeCase {
  std::vector<std::string> user;
  std::vector<std::string> want;
};

TEST(ParametersTest, MergeReplacesByCaseInsensitiveNameInPlaceOrAppends) {
  const std::vector<MergeCase> cases = {
      {{},
       {"mysql_port_mode=random", "cpu_count=2", "memory_budget=2G", "datafile_size=1G",
        "log_disk_size=2G"}},
      // The user's spelling reaches the server, at the default's position.
      {{"CPU_COUNT=4"},
       {"mysql_port_mode=random", "CPU_COUNT=4", "memory_budget=2G", "datafile_size=1G",
        "log_disk_size=2G"}},
      {{"foo=bar"},
       {"mysql_port_mode=random", "cpu_count=2", "memory_budget=2G", "datafile_size=1G",
        "log_disk_size=2G", "foo=bar"}},
      // A later parameter of the same name wins at the first one's position.
      {{"foo=1", "log_disk_size=1G", "Foo=2", "x.y-z=a/b:c+d"},
       {"mysql_port_mode=random", "cpu_count=2", "memory_budget=2G", "datafile_size=1G",
        "log_disk_size=1G", "Foo=2", "x.y-z=a/b:c+d"}},
  };
  for (const MergeCase& c : cases) {
    auto merged = mergeParameters(c.user);
    ASSERT_TRUE(merged) << merged.error().text();
    EXPECT_EQ(*merged, c.want);
  }
}

TEST(ParametersTest, RefusesParametersOutsideThePattern) {
  const std::vector<std::string> bad = {"cpu count=2", "=1",   "a=",  "a=b c", "1a=b",   "a=b\n",
                                        "a b=c",       "-a=b", "é=1", "",      "a=b\tc", "a=é"};
  for (const std::string& p : bad) {
    auto merged = mergeParameters({"ok=1", p});
    ASSERT_FALSE(merged) << p;
    EXPECT_EQ(merged.error().text(),
              "invalid dovrix parameter " + base::quote(p) + ", expected name=value");
  }
  auto quoted = mergeParameters({"a=b\n"});
  ASSERT_FALSE(quoted);
  EXPECT_EQ(quoted.error().text(), "invalid dovrix parameter \"a=b\\n\", expected name=value");
}

// Server options as option files write them: switches without a value, and
// values holding "=", "%", ",", quotes or ";" (each parameter is one argument,
// never read by a shell).
TEST(ParametersTest, AcceptsSwitchesAndValuesWithPunctuation) {
  const std::vector<std::string> good = {
      "a",     "loose-innodb", "performance_schema_instrument='%=ON'",
      "a=b=c", "a=\"b\"",      "slave_transaction_retry_errors=10,20",
      "a=b;",  "init-file=$x"};
  for (const std::string& p : good) {
    auto merged = mergeParameters({p});
    ASSERT_TRUE(merged) << p << ": " << merged.error().text();
    EXPECT_EQ(merged->back(), p);
  }
  // A switch replaces an earlier parameter of its name, and the reverse.
  auto merged = mergeParameters({"foo=1", "FOO", "cpu_count"});
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->at(1), "cpu_count");
  EXPECT_EQ(merged->back(), "FOO");
}

}  // namespace
}  // namespace vantrel::instance
