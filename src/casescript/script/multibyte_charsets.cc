#include "casescript/script/multibyte_charsets.h"

#include <array>

namespace vantrel::casescript {
namespace {

// The byte ranges of the server's own definitions of these sets (checked
// against the server: every pair in range converts to one character, a pair
// outside it does not). A set with one range repeats it.
constexpr ByteRange kShiftJisLead[2] = {{0x81, 0x9F}, {0xE0, 0xFC}};
constexpr ByteRange kShiftJisTrail[2] = {{0x40, 0x7E}, {0x80, 0xFC}};

constexpr std::array kCharsets = {
    MultiByteCharset{
        "sjis", {kShiftJisLead[0], kShiftJisLead[1]}, {kShiftJisTrail[0], kShiftJisTrail[1]}},
    MultiByteCharset{
        "cp932", {kShiftJisLead[0], kShiftJisLead[1]}, {kShiftJisTrail[0], kShiftJisTrail[1]}},
    MultiByteCharset{"gbk", {{0x81, 0xFE}, {0x81, 0xFE}}, {{0x40, 0x7E}, {0x80, 0xFE}}},
    MultiByteCharset{"big5", {{0xA1, 0xF9}, {0xA1, 0xF9}}, {{0x40, 0x7E}, {0xA1, 0xFE}}},
};

}  // namespace

const MultiByteCharset* findMultiByteCharset(std::string_view name) {
  for (const MultiByteCharset& c : kCharsets)
    if (c.name == name) return &c;
  return nullptr;
}

}  // namespace vantrel::casescript
