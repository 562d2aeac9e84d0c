/*
 * Checks with tables of raw and expected strings how control characters are made visible, in free
 * text and in names.
 */
#include "driver/text/visible_text.h"

#include <gtest/gtest.h>

namespace vantrel::driver {
namespace {

TEST(VisibleTextTest, ControlsBecomeEscapesAndEverythingElseStays) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"},
      {"two\nlines\tand a tab", "two\nlines\tand a tab"},
      {"\x1b[2J\r\a\b\f\v", "\\x1b[2J\\r\\a\\b\\f\\v"},
      {std::string("nul\0!", 5), "nul\\x00!"},
      {"del\x7f", "del\\x7f"},
      {"c1\xc2\x9b", "c1\\u009b"},
      {"sep\xe2\x80\xa8", "sep\\u2028"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(visibleText(raw), shown) << shown;
}

TEST(VisibleTextTest, NamesStayOnOneLineAndOneField) {
  // Unlike visibleText, visibleName also escapes newline and tab.
  const std::pair<std::string, std::string> cases[] = {
      {"s.case", "s.case"},
      {"s.two\nlines", "s.two\\nlines"},
      {"s.tab\there", "s.tab\\there"},
      {"s.\x1b[31mred", "s.\\x1b[31mred"},
      {"s.caf\xc3\xa9", "s.caf\xc3\xa9"},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(visibleName(raw), shown) << shown;
}

}  // namespace
}  // namespace vantrel::driver
