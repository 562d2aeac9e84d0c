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
  const std::vector<std::string> bad = {"cpu count=2", "=1",    "a=",   "a=b c", "1a=b",
                                        "a",           "a=b\n", "a=b;", "a b=c", "-a=b",
                                        "a=\"b\"",     "é=1",   "",     "a=b=c"};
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

}  // namespace
}  // namespace vantrel::instance
