// A hostile MySQL server for the client's fuzz targets: a Stream, handed to
// the client through its dial hook, that plays fuzz bytes as everything the
// server sends.
//
// Two ways to play the bytes:
// - raw: the bytes are the server's stream as is, headers included, so
//   framing, sequence ids and split packets are fuzzed too;
// - framed: the bytes are a list of payloads (a 2-byte little-endian length,
//   then that many bytes), each sent with a correct header whose sequence id
//   follows the client's last packet, so the fuzzer reaches the parsers of
//   greetings, authentication replies and results without having to find
//   valid headers first.
// Reads hand out at most `chunk` bytes at a time, so the client's buffering
// is exercised too. Writes are accepted and dropped, except for the sequence
// id they carry.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"
#include "mysql/stream.h"
#include "mysql/wire.h"

namespace vantrel::fuzz {

// Takes the next payload of a framed script: a 2-byte length, then that many
// bytes (fewer when the script ends first).
inline std::string_view nextPayload(std::string_view& script) {
  if (script.size() < 2) {
    script = {};
    return {};
  }
  size_t n = static_cast<uint8_t>(script[0]) | static_cast<size_t>(static_cast<uint8_t>(script[1]))
                                                   << 8;
  script.remove_prefix(2);
  n = std::min(n, script.size());
  std::string_view payload = script.substr(0, n);
  script.remove_prefix(n);
  return payload;
}

// Appends `payload` to a framed script.
inline void appendPayload(std::string& script, std::string_view payload) {
  mysql::putU16(script, static_cast<uint16_t>(payload.size()));
  script.append(payload);
}

class FakeServer final : public mysql::Stream {
 public:
  // `prefix` is sent first, as it is; then `script` in the chosen mode.
  FakeServer(std::string prefix, std::string_view script, bool framed, size_t chunk)
      : script_(script),
        framed_(framed),
        chunk_(std::max<size_t>(chunk, 1)),
        out_(std::move(prefix)) {}

  base::Result<size_t> read(const base::Context& ctx, char* buf, size_t len) override {
    if (auto e = ctx.err()) return *e;
    if (closed_) return closedError();
    if (out_.empty() && !refill()) {
      return base::Error(base::ErrorKind::kEndOfStream, "EOF");
    }
    size_t n = std::min({len, chunk_, out_.size() - sent_});
    std::copy_n(out_.data() + sent_, n, buf);
    sent_ += n;
    if (sent_ == out_.size()) {
      out_.clear();
      sent_ = 0;
    }
    return n;
  }

  base::Status write(const base::Context& ctx, std::string_view data) override {
    if (auto e = ctx.err()) return *e;
    if (closed_) return closedError();
    // The client writes one physical packet per call: header, then payload.
    if (data.size() >= 4) nextSeq_ = static_cast<uint8_t>(static_cast<uint8_t>(data[3]) + 1);
    if (data.size() == 4) emptyPackets_++;
    written_ += data.size();
    return base::ok();
  }

  void shutdown() override { closed_ = true; }
  base::Status close() override {
    closed_ = true;
    return base::ok();
  }

  size_t written() const { return written_; }
  // Empty packets the client wrote: its refusals of LOCAL INFILE requests.
  int emptyPackets() const { return emptyPackets_; }

 private:
  bool refill() {
    if (!framed_) {
      out_.assign(script_);
      script_ = {};
      return !out_.empty();
    }
    if (script_.empty()) return false;
    std::string_view payload = nextPayload(script_);
    mysql::putU24(out_, static_cast<uint32_t>(payload.size()));
    mysql::putU8(out_, nextSeq_++);
    out_.append(payload);
    return true;
  }

  static base::Error closedError() {
    return base::Error(base::ErrorKind::kNetwork, "fake server: use of closed network connection");
  }

  std::string_view script_;
  bool framed_;
  size_t chunk_;
  std::string out_;  // bytes to send; the first `sent_` of them are sent
  size_t sent_ = 0;
  uint8_t nextSeq_ = 0;
  size_t written_ = 0;
  int emptyPackets_ = 0;
  bool closed_ = false;
};

}  // namespace vantrel::fuzz
