/*
 * Table-driven checks of the text helpers (quoting, durations, splitting, integers) and of the
 * path helpers, which mostly work on the text of a path alone. The tables pair an input with the
 * exact result or error message, so a change of wording fails here too.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/paths.h"

namespace vantrel::base {
namespace {

using namespace std::chrono_literals;

TEST(QuoteTest, EscapesLikeGoQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"h\xc3\xa9llo \xe2\x82\xac", "\"h\xc3\xa9llo \xe2\x82\xac\""},  // printable Unicode kept
      {"\xc2\xa0", R"("\u00a0")"},                                     // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},                                 // zero-width space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                         // language tag
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                            // a real U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// Below one second a single unit with a fraction is used; from there on hours, minutes and
// seconds. Lower units are kept even when zero (2h gives 2h0m0s), and trailing zeros of a fraction
// are dropped: 62345 ms is 1m2.345s.
TEST(DurationTest, FormatsLikeTheSummary) {
  struct Case {
    Duration d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {5ns, "5ns"},
      {850us, "850µs"},
      {1500ns, "1.5µs"},
      {850ms, "850ms"},
      {12500ms, "12.5s"},
      {62345ms, "1m2.345s"},
      {2h, "2h0m0s"},
      {10min, "10m0s"},
      {-1500ms, "-1.5s"},
      {90min + 1ns, "1h30m0.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

// Terms add up, so 1h30m is 90 minutes, and only zero may go without a unit. The limits are those
// of a signed 64-bit count of nanoseconds: one past the maximum is refused, while the minimum is
// accepted with its sign.
TEST(DurationTest, ParsesAndRejects) {
  struct Case {
    std::string in;
    Duration want;
  } good[] = {
      {"0", 0ns},
      {"90s", 90s},
      {"1.5h", 90min},
      {"1h30m", 90min},
      {"-2ms", -2ms},
      {"+3us", 3us},
      {"4µs", 4us},
      {".5s", 500ms},
      {"1.s", 1s},
      {"100ns", 100ns},
      {"2562047h", 2562047h},
      {"9223372036854775807ns", Duration(INT64_MAX)},
      {"-9223372036854775808ns", Duration(INT64_MIN)},
  };
  for (const auto& c : good) {
    auto r = parseDuration(c.in);
    // The streamed text is evaluated only when the assertion fails, so error() isn't called on a
    // good result.
    ASSERT_TRUE(r) << c.in << ": " << r.error().text();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  struct Bad {
    std::string in, message;
  } bad[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"3x", R"(time: unknown unit "x" in duration "3x")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"9999999999h", R"(time: invalid duration "9999999999h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
  };
  for (const auto& c : bad) {
    auto r = parseDuration(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().text(), c.message);
  }
}

TEST(TextTest, SplitTrimAndUtf8) {
  EXPECT_EQ(split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  // An empty text gives one empty field, not an empty list.
  EXPECT_EQ(split("", ','), (std::vector<std::string>{""}));
  EXPECT_EQ(trimSpace(" \t x y \r\n"), "x y");
  EXPECT_TRUE(validUtf8("h\xc3\xa9"));
  // The text ends after the first byte of a two-byte character.
  EXPECT_FALSE(validUtf8("h\xc3"));
}

TEST(TextTest, ParseIntegerErrors) {
  EXPECT_EQ(parseInteger("").error().text(), "parsing \"\": invalid syntax");
  EXPECT_EQ(parseInteger("4x").error().text(), "parsing \"4x\": invalid syntax");
  // One below the smallest 64-bit value: well formed, so the message differs from the syntax
  // error.
  EXPECT_EQ(parseInteger("-9223372036854775809").error().text(),
            "parsing \"-9223372036854775809\": value out of range");
  EXPECT_EQ(*parseInteger("-0"), 0);
}

// A ".." removes the name before it, vanishes at the root, and is kept at the front of a relative
// path.
TEST(PathsTest, CleanAndJoinLexically) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b/./c/", "a/b/c"},
      {"a/../..", ".."},
      {"/../a", "/a"},
      {"a/b/../../c", "c"},
      {"./", "."},
      {"../../x", "../../x"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(joinPath("/root", "cases", "t"), "/root/cases/t");
  // Empty parts add no separator.
  EXPECT_EQ(joinPath("/root", ""), "/root");
  EXPECT_EQ(joinPath("", "x/"), "x");
  EXPECT_EQ(baseName("/a/b/"), "b");
  EXPECT_EQ(dirName("/a/b"), "/a");
  EXPECT_EQ(dirName("b"), ".");
  // The result depends on the current directory, so only its first character and last name are
  // checked.
  auto abs = absPath("x/../y");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->front(), '/');
  EXPECT_EQ(baseName(*abs), "y");
}

}  // namespace
}  // namespace vantrel::base
