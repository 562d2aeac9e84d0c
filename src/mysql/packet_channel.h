// The packets of one connection's stream: MySQL protocol framing (a 3-byte
// length and a sequence id before each payload, payloads of 0xFFFFFF bytes or
// more continued in the next packet) with the sequence id managed.
// writePacket uses the next id and readPacket checks the id it receives; a
// new command starts with resetSequence() (id 0). Reads are buffered, so a
// reply of many small packets costs few stream reads. Used by the connection
// alone: nothing outside this folder frames packets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "mysql/stream.h"

namespace vantrel::mysql {

class PacketChannel {
 public:
  PacketChannel(Stream& stream, uint32_t maxPacket) : stream_(&stream), maxPacket_(maxPacket) {}
  PacketChannel(const PacketChannel&) = delete;
  PacketChannel& operator=(const PacketChannel&) = delete;

  // Writes one logical packet, split into 0xFFFFFF-byte physical packets
  // (each written with its header in one stream write). A payload larger
  // than the largest packet is refused before anything is written.
  base::Status writePacket(const base::Context& ctx, std::string_view payload);
  // Reads one logical packet, joining continued physical packets. Errors:
  // kEndOfStream at a packet boundary, kUnexpectedEndOfStream inside a
  // packet, kBadConnection for an out-of-order sequence id or a payload
  // larger than the largest packet, the stream's errors otherwise.
  base::Result<std::string> readPacket(const base::Context& ctx);
  // readPacket without a copy: the payload is a view into this channel's
  // buffers, valid until the next read.
  base::Result<std::string_view> readPacketView(const base::Context& ctx);
  void resetSequence() { seq_ = 0; }
  uint8_t sequence() const { return seq_; }
  Stream& stream() { return *stream_; }
  // Moves the channel onto `stream` (the TLS stream over the old one), with
  // the sequence id kept. Only between packets with nothing buffered.
  void switchStream(Stream& stream) { stream_ = &stream; }
  // Bytes read from the stream but not yet returned as packets.
  size_t buffered() const { return end_ - begin_; }
  // Whether a read failed in the stream itself (an I/O error, an end of
  // stream, an ended context), as opposed to a protocol fault of the peer.
  bool streamFailed() const { return streamFailed_; }

 private:
  // Fills `out` with exactly `n` bytes; `atBoundary` tells whether EOF before
  // the first byte is a clean end of stream.
  base::Status readFull(const base::Context& ctx, char* out, size_t n, bool atBoundary);

  Stream* stream_;
  uint32_t maxPacket_;
  uint8_t seq_ = 0;
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0, end_ = 0;
  std::string packet_;  // a packet readPacketView could not hand out in place
  bool streamFailed_ = false;
};

}  // namespace vantrel::mysql
