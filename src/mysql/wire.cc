/*
 * Holds the reader's search for zero-ended strings and the encoders, which append to the caller's
 * string, so a payload is built by calling them in field order.
 */
#include "mysql/wire.h"

namespace vantrel::mysql {

std::optional<std::string_view> WireReader::nulString() {
  size_t end = data_.find('\0', pos_);
  if (end == std::string_view::npos) return std::nullopt;
  // The view points into the payload and lives no longer than it does.
  std::string_view out = data_.substr(pos_, end - pos_);
  pos_ = end + 1;
  return out;
}

void putU8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }

void putU16(std::string& out, uint16_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putU24(std::string& out, uint32_t v) {
  // Only the low 24 bits are written; the top byte of `v` is dropped.
  for (int i = 0; i < 3; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putLenenc(std::string& out, uint64_t v) {
  int width;
  // 0xFB and above are taken as markers, so 250 is the single byte FA, while 251 becomes FC FB 00.
  if (v < 0xFB) {
    out.push_back(static_cast<char>(v));
    return;
  } else if (v <= 0xFFFF) {
    out.push_back(static_cast<char>(0xFC));
    width = 2;
  } else if (v <= 0xFFFFFF) {
    out.push_back(static_cast<char>(0xFD));
    width = 3;
  } else {
    out.push_back(static_cast<char>(0xFE));
    width = 8;
  }
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putLenencString(std::string& out, std::string_view s) {
  putLenenc(out, s.size());
  out.append(s);
}

}  // namespace vantrel::mysql
