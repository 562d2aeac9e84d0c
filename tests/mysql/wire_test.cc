// The protocol field readers on hostile input: truncated and reserved forms
// must yield no value without moving past the payload's end.
#include "mysql/wire.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vantrel::mysql {
namespace {

TEST(WireReader, LengthEncodedIntegers) {
  struct Case {
    std::string in;
    std::optional<uint64_t> value;
    size_t consumed;
  };
  const Case cases[] = {
      {"\x05", 5, 1},
      {"\xFA", 250, 1},
      {"\xFC\x01\x02", 0x0201, 3},
      {"\xFD\x01\x02\x03", 0x030201, 4},
      {std::string("\xFE\x01\x00\x00\x00\x00\x00\x00\x80", 9), 0x8000000000000001ull, 9},
      {"\xFB", std::nullopt, 0},  // NULL in a text row, not a number
      {"\xFF", std::nullopt, 0},
      {"", std::nullopt, 0},
      {"\xFC\x01", std::nullopt, 0},
      {"\xFE\x01\x02\x03\x04\x05\x06\x07", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    WireReader r(c.in);
    EXPECT_EQ(r.lenenc(), c.value);
    EXPECT_EQ(c.in.size() - r.remaining(), c.consumed);
  }
}

TEST(WireReader, LengthEncodedStringsAndFixedWidths) {
  WireReader s(
      "\x03"
      "abcd");
  EXPECT_EQ(s.lenencString(), std::optional<std::string_view>("abc"));
  EXPECT_EQ(s.rest(), "d");

  // A length beyond the payload, or no length at all, reads nothing.
  for (std::string_view in : {std::string_view("\x05"
                                               "ab"),
                              std::string_view("\xFB"
                                               "ab"),
                              std::string_view("\xFD\x01")}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(in)));
    WireReader r(in);
    EXPECT_EQ(r.lenencString(), std::nullopt);
    EXPECT_EQ(r.rest(), in);
  }

  WireReader f(std::string_view("\x01\x02\x03\x04\x05\x06\x07", 7));
  EXPECT_EQ(f.u16(), 0x0201);
  EXPECT_EQ(f.u24(), 0x050403u);
  EXPECT_EQ(f.u32(), std::nullopt);  // two bytes left
  EXPECT_EQ(f.peek(), 0x06);
  EXPECT_FALSE(f.skip(3));
  EXPECT_TRUE(f.skip(2));
  EXPECT_EQ(f.u8(), std::nullopt);
  EXPECT_EQ(f.peek(), std::nullopt);
}

}  // namespace
}  // namespace vantrel::mysql
