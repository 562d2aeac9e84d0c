/*
 * Text helpers for messages and input: UTF-8 decoding and quoting, durations, integers, splitting
 * and trimming. decodeRune is the base for quote and validUtf8, and quote in turn renders the
 * offending input in the parsers' errors. Both number parsers accumulate an unsigned magnitude and
 * apply the sign last, because the most negative 64-bit value has no positive counterpart. The
 * helpers keep no state between calls, but those returning string views point into the caller's
 * text, which must outlive them.
 */
#include "base/text.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <cstdint>
#include <limits>

namespace vantrel::base {
namespace {

// Formats v/10^prec with the fraction's trailing zeros dropped.
std::string fraction(uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac != 0) {
    // Padding to prec digits keeps the leading zeros that give the fraction its value: 1050 with
    // prec 3 leaves 50, printed as "050" and trimmed to "05", so the result is "1.05".
    std::string digits = fmt::format("{:0{}}", frac, prec);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  return out;
}

}  // namespace

// Malformed input yields code point -1 with length 1, so a caller can step over one byte and try
// again at the next.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return {-1, 1};
  return {cp, static_cast<size_t>(n)};
}

// Accepts letters, marks, numbers, punctuation and symbols. Separators, controls, format
// characters, private-use and unassigned code points fall to the default, which is why quote has
// to allow the plain space itself.
bool graphicRune(int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void appendEscapedRune(std::string& out, int32_t cp) {
  switch (cp) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (cp < ' ' || cp == 0x7f) {
    out += fmt::format("\\x{:02x}", cp);
  } else if (cp < 0x10000) {
    out += fmt::format("\\u{:04x}", cp);
  } else {
    out += fmt::format("\\U{:08x}", cp);
  }
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decodeRune(s, i);
    if (cp < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    i += len;
    if (cp == '\\' || cp == '"') {
      out += '\\';
      out += char(cp);
    } else if (cp == ' ' || graphicRune(cp)) {
      // i has already moved past the rune, so its bytes start at i - len.
      out.append(s.data() + i - len, len);
    } else {
      appendEscapedRune(out, cp);
    }
  }
  out += '"';
  return out;
}

// Below one second a single unit is chosen by size, so 1500000 ns prints as "1.5ms". From one
// second up the parts are built right to left: 90 s leaves 30 s and 1 minute, giving "1m30s". Once
// hours appear the smaller units stay even when zero, as in "1h0m0s", and hours are not folded
// into days.
std::string formatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool negative = ns < 0;
  // Work in unsigned so the most negative value does not overflow.
  uint64_t u = negative ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000) {
    if (u < 1'000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = fraction(u, 3) + "µs";
    } else {
      out = fraction(u, 6) + "ms";
    }
  } else {
    uint64_t secondsPart = u % 60'000'000'000;
    uint64_t minutes = u / 60'000'000'000;
    out = fraction(secondsPart, 9) + "s";
    if (minutes > 0) {
      out = std::to_string(minutes % 60) + "m" + out;
      if (minutes >= 60) out = std::to_string(minutes / 60) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

// Reads an optional sign, then number and unit pairs that are added up, in whatever order and with
// repeats allowed. The sign covers the whole text, and a bare "0" is the one number accepted
// without a unit.
Result<Duration> parseDuration(std::string_view text) {
  auto invalid = [&] { return errorf("time: invalid duration {}", quote(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  constexpr uint64_t kMax = uint64_t(1) << 63;  // magnitude bound of int64
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      uint64_t digit = uint64_t(s[i] - '0');
      // Tests before multiplying, so whole never exceeds kMax. The remaining digits are still
      // consumed, and the overflow is reported after the loop.
      if (whole > (kMax - digit) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + digit;
      ++i;
    }
    if (overflow) return invalid();
    bool hadWhole = i > 0;
    // Fraction part, kept as digits with a scale.
    uint64_t frac = 0;
    double fracScale = 1;
    bool hadFrac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        hadFrac = true;
        // Once another digit might not fit, further fraction digits are skipped but still
        // consumed, so a very long fraction loses precision instead of failing.
        if (frac <= (kMax - 9) / 10) {
          frac = frac * 10 + uint64_t(s[i] - '0');
          fracScale *= 10;
        }
        ++i;
      }
    }
    // One side of the point may be empty, so "1.s" and ".5s" pass, but a point alone is rejected.
    if (!hadWhole && !hadFrac) return invalid();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return errorf("time: missing unit in duration {}", quote(text));
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t perUnit;
    if (unit == "ns")
      perUnit = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs")
      perUnit = 1'000;
    else if (unit == "ms")
      perUnit = 1'000'000;
    else if (unit == "s")
      perUnit = 1'000'000'000;
    else if (unit == "m")
      perUnit = 60'000'000'000;
    else if (unit == "h")
      perUnit = 3'600'000'000'000;
    else
      return errorf("time: unknown unit {} in duration {}", quote(unit), quote(text));
    // Dividing the bound first keeps the multiplication below from wrapping.
    if (whole > kMax / perUnit) return invalid();
    uint64_t value = whole * perUnit;
    if (frac > 0) {
      // For "1.5h", frac is 5 and fracScale 10, so this adds 5 * 360000000000 = 1800000000000 ns,
      // half an hour. The cast drops anything finer than a nanosecond.
      value += static_cast<uint64_t>(static_cast<double>(frac) *
                                     (static_cast<double>(perUnit) / fracScale));
      if (value > kMax) return invalid();
    }
    total += value;
    if (total > kMax) return invalid();
  }
  // A magnitude of exactly 2^63 fits only as a negative value, so it can be judged only here,
  // where the sign is applied.
  if (!negative && total == kMax) return invalid();
  int64_t signedTotal =
      negative ? static_cast<int64_t>(uint64_t(0) - total) : static_cast<int64_t>(total);
  return Duration(signedTotal);
}

// Returns one more piece than there are separators: "a,,b" gives "a", "" and "b", a trailing
// separator adds an empty last piece, and empty input gives one empty string.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string crlfToLf(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Drops a carriage return only directly before a line feed. A lone one stays, and "\r\r\n"
    // becomes "\r\n".
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

std::vector<std::string_view> splitFields(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !space(s[i])) ++i;
    // Trailing white space leaves i equal to start; the test keeps that from adding an empty
    // field, so blank input gives no fields.
    if (i > start) fields.push_back(s.substr(start, i - start));
  }
  return fields;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [cp, len] = decodeRune(s, i);
    if (cp < 0) return false;
    i += len;
  }
  return true;
}

Result<int64_t> parseInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return errorf("parsing {}: invalid syntax", quote(text));
  // Accumulate the magnitude as unsigned so that the most negative value,
  // whose magnitude exceeds the largest positive one, still fits.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return errorf("parsing {}: invalid syntax", quote(text));
    uint64_t d = uint64_t(c - '0');
    // With a positive limit of 9223372036854775807 and magnitude 922337203685477580, a next digit
    // of 7 still fits, while 8 lowers the quotient to 922337203685477579 and sets the flag. The
    // loop goes on after that so that a later non-digit is still reported as invalid syntax, not
    // as out of range.
    if (!overflow && magnitude > (limit - d) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + d;
  }
  if (overflow) return errorf("parsing {}: value out of range", quote(text));
  if (negative) return int64_t(0 - magnitude);
  return int64_t(magnitude);
}

}  // namespace vantrel::base
