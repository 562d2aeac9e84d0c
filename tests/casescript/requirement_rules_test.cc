/*
 * An include path matches once dot segments and doubled slashes are dropped and the rest is equal,
 * and a value satisfies a requirement when it is a nonzero number or "true" in either case.
 */
#include "casescript/interpreter/requirement_rules.h"

#include <gtest/gtest.h>

namespace vantrel::casescript {
namespace {

TEST(RequirementRulesTest, IncludeNamesAndValues) {
  EXPECT_TRUE(namesInclude("include/have_debug.inc", "include/have_debug.inc"));
  EXPECT_TRUE(namesInclude("./include//have_debug.inc", "include/have_debug.inc"));
  EXPECT_TRUE(namesInclude("../../include/have_debug.inc", "include/have_debug.inc"));
  EXPECT_FALSE(namesInclude("include/have_debug_sync.inc", "include/have_debug.inc"));
  EXPECT_FALSE(namesInclude("myinclude/have_debug.inc", "include/have_debug.inc"));
  // Blanks around a number are ignored.
  for (const char* yes : {"1", "TRUE", "true", " 2 ", "-1"})
    EXPECT_TRUE(satisfiedValue(yes)) << yes;
  for (const char* no : {"0", "", "NULL", "false", "no", "yes"})
    EXPECT_FALSE(satisfiedValue(no)) << no;
}

}  // namespace
}  // namespace vantrel::casescript
