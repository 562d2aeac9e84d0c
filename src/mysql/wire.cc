#include "mysql/wire.h"

namespace vantrel::mysql {

namespace {
uint64_t littleEndian(std::string_view b) {
  uint64_t v = 0;
  for (size_t i = b.size(); i-- > 0;) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}
}  // namespace

std::optional<std::string_view> WireReader::bytes(size_t n) {
  if (remaining() < n) return std::nullopt;
  std::string_view out = data_.substr(pos_, n);
  pos_ += n;
  return out;
}

std::optional<uint8_t> WireReader::u8() {
  auto b = bytes(1);
  if (!b) return std::nullopt;
  return static_cast<uint8_t>((*b)[0]);
}

std::optional<uint16_t> WireReader::u16() {
  auto b = bytes(2);
  if (!b) return std::nullopt;
  return static_cast<uint16_t>(littleEndian(*b));
}

std::optional<uint32_t> WireReader::u24() {
  auto b = bytes(3);
  if (!b) return std::nullopt;
  return static_cast<uint32_t>(littleEndian(*b));
}

std::optional<uint32_t> WireReader::u32() {
  auto b = bytes(4);
  if (!b) return std::nullopt;
  return static_cast<uint32_t>(littleEndian(*b));
}

std::optional<uint64_t> WireReader::u64() {
  auto b = bytes(8);
  if (!b) return std::nullopt;
  return littleEndian(*b);
}

std::optional<uint64_t> WireReader::lenenc() {
  if (empty()) return std::nullopt;
  auto first = static_cast<uint8_t>(data_[pos_]);
  size_t width = first < 0xFB ? 0 : first == 0xFC ? 2 : first == 0xFD ? 3 : first == 0xFE ? 8 : 99;
  if (width == 99 || remaining() < 1 + width) return std::nullopt;
  ++pos_;
  if (width == 0) return first;
  return littleEndian(*bytes(width));
}

std::optional<std::string_view> WireReader::nulString() {
  size_t end = data_.find('\0', pos_);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view out = data_.substr(pos_, end - pos_);
  pos_ = end + 1;
  return out;
}

std::optional<std::string_view> WireReader::lenencString() {
  size_t start = pos_;
  auto n = lenenc();
  if (!n) return std::nullopt;
  if (*n > remaining()) {
    pos_ = start;
    return std::nullopt;
  }
  return bytes(static_cast<size_t>(*n));
}

std::string_view WireReader::restAndSkip() {
  std::string_view out = rest();
  pos_ = data_.size();
  return out;
}

void putU8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }

void putU16(std::string& out, uint16_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putU24(std::string& out, uint32_t v) {
  for (int i = 0; i < 3; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void putLenenc(std::string& out, uint64_t v) {
  int width;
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
