// shutdown_server's timeout argument.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "casescript/interpreter/commands.h"

namespace vantrel::casescript {
namespace {

using std::chrono::seconds;

// Blank text counts as no argument and gives the 60 second default, while an explicit "0" stays
// zero. Spaces around the digits are ignored, and 86400, one day, is the largest value accepted.
TEST(ShutdownGraceTest, SecondsWithASixtySecondDefault) {
  const std::vector<std::pair<std::string, base::Duration>> cases = {{"", seconds(60)},
                                                                     {"  ", seconds(60)},
                                                                     {"0", seconds(0)},
                                                                     {" 10 ", seconds(10)},
                                                                     {"86400", seconds(86400)}};
  for (const auto& [text, want] : cases) {
    auto grace = shutdownGrace(text);
    ASSERT_TRUE(grace) << text << ": " << grace.error().text();
    EXPECT_EQ(*grace, want) << text;
  }
}

TEST(ShutdownGraceTest, RefusesWhatIsNotAWholeNumberOfSecondsUpToADay) {
  // 86401 is one past the limit, and the twenty-digit value does not fit in 64 bits, so it must be
  // refused rather than wrap into the range. A fraction or a unit suffix is refused too.
  for (const std::string text : {"-1", "1.5", "10s", "soon", "86401", "99999999999999999999"}) {
    auto grace = shutdownGrace(text);
    ASSERT_FALSE(grace) << text;
    EXPECT_TRUE(grace.error().has(base::ErrorKind::kScript)) << text;
    EXPECT_NE(grace.error().text().find("shutdown_server timeout"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vantrel::casescript
