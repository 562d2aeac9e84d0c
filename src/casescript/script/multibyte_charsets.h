// The client character sets whose two-byte characters can hold an ASCII byte
// as their second byte: Shift-JIS (sjis, cp932), GBK and Big5. The second
// byte of such a character may be 0x5C, the backslash, and must then not be
// read as an escape, nor may a second byte "`" open a quote. Every other
// character set MariaDB offers either is single-byte or keeps bytes below
// 0x80 out of its multi-byte characters, so those need nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vantrel::casescript {

// An inclusive range of byte values.
struct ByteRange {
  std::uint8_t low = 0;
  std::uint8_t high = 0;
  constexpr bool holds(std::uint8_t b) const { return b >= low && b <= high; }
};

// How one such character set forms its two-byte characters: a lead byte in
// one of `lead`, followed by a second byte in one of `trail`.
struct MultiByteCharset {
  std::string_view name;
  ByteRange lead[2];
  ByteRange trail[2];

  constexpr bool isLead(std::uint8_t b) const { return lead[0].holds(b) || lead[1].holds(b); }
  constexpr bool isTrail(std::uint8_t b) const { return trail[0].holds(b) || trail[1].holds(b); }
};

// The character set of that name (lower case, as MariaDB names it), or null
// for any other name, including every single-byte set and those whose
// characters never hold ASCII bytes.
const MultiByteCharset* findMultiByteCharset(std::string_view name);

// Whether a two-byte character of `charset` begins at `text[i]`: a lead byte
// followed by a valid second byte. Always false for a null charset.
inline bool twoByteCharacterAt(const MultiByteCharset* charset, std::string_view text,
                               std::size_t i) {
  return charset != nullptr && i + 1 < text.size() &&
         charset->isLead(static_cast<std::uint8_t>(text[i])) &&
         charset->isTrail(static_cast<std::uint8_t>(text[i + 1]));
}

}  // namespace vantrel::casescript
