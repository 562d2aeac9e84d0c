// ASCII letter-case helpers. Command names, keywords, variable names and
// option names are matched without regard to ASCII case only; other bytes
// (UTF-8 included) compare as they are.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::base {

inline char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
inline char asciiUpper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

inline std::string asciiLowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

inline std::string asciiUppered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

inline bool startsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (asciiLower(s[i]) != asciiLower(prefix[i])) return false;
  return true;
}

inline bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && startsWithFold(a, b);
}

}  // namespace vantrel::base
