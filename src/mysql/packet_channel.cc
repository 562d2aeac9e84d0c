#include "mysql/packet_channel.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "mysql/wire.h"

namespace vantrel::mysql {

using base::Error;
using base::ErrorKind;

namespace {

constexpr size_t kReadBufferSize = 16 * 1024;

Error badConnection(std::string what) { return Error(ErrorKind::kBadConnection, std::move(what)); }

}  // namespace

base::Status PacketChannel::readFull(const base::Context& ctx, char* out, size_t n,
                                     bool atBoundary) {
  // Every failure here comes from the stream; the protocol faults are found
  // by the callers.
  struct NoteFailure {
    PacketChannel& c;
    bool ok = false;
    ~NoteFailure() {
      if (!ok) c.streamFailed_ = true;
    }
  } note{*this};
  size_t got = 0;
  while (got < n) {
    if (begin_ < end_) {
      size_t take = std::min(n - got, end_ - begin_);
      std::memcpy(out + got, buf_.get() + begin_, take);
      begin_ += take;
      got += take;
      continue;
    }
    // Large remainders go straight into the destination; small reads are
    // buffered so a reply of many small packets costs few stream reads.
    bool direct = n - got >= kReadBufferSize;
    if (!direct && !buf_) buf_ = std::make_unique<char[]>(kReadBufferSize);
    auto r = direct ? stream_->read(ctx, out + got, n - got)
                    : stream_->read(ctx, buf_.get(), kReadBufferSize);
    // A stream that returns no bytes has nothing more to give: treat it as
    // end of stream rather than spinning on it.
    bool ended = !r ? r.error().has(ErrorKind::kEndOfStream) : *r == 0;
    if (ended && !(atBoundary && got == 0))
      return Error(ErrorKind::kUnexpectedEndOfStream, "unexpected EOF");
    if (!r) return r.error();
    if (ended) return Error(ErrorKind::kEndOfStream, "EOF");
    if (direct) {
      got += *r;
    } else {
      begin_ = 0;
      end_ = *r;
    }
  }
  note.ok = true;
  return base::ok();
}

base::Result<std::string> PacketChannel::readPacket(const base::Context& ctx) {
  VT_ASSIGN(std::string_view payload, readPacketView(ctx));
  return std::string(payload);
}

base::Result<std::string_view> PacketChannel::readPacketView(const base::Context& ctx) {
  // Most packets lie whole in the read buffer: handed out in place.
  if (end_ - begin_ >= 4) {
    const char* at = buf_.get() + begin_;
    size_t len = static_cast<uint8_t>(at[0]) | static_cast<uint8_t>(at[1]) << 8 |
                 static_cast<uint8_t>(at[2]) << 16;
    if (len < kMaxPhysicalPayload && end_ - begin_ - 4 >= len && len <= maxPacket_ &&
        static_cast<uint8_t>(at[3]) == seq_) {
      ++seq_;
      begin_ += 4 + len;
      return std::string_view(at + 4, len);
    }
  }
  // A packet cut by the buffer's end or split over several physical packets
  // is put together in packet_, whose memory is kept unless it grew large.
  constexpr size_t kKeepCapacity = 1 << 20;
  if (packet_.capacity() > kKeepCapacity) std::string().swap(packet_);
  packet_.clear();
  bool first = true;
  for (;;) {
    char header[4];
    VT_TRY(readFull(ctx, header, 4, first));
    size_t len = static_cast<uint8_t>(header[0]) | static_cast<uint8_t>(header[1]) << 8 |
                 static_cast<uint8_t>(header[2]) << 16;
    auto seq = static_cast<uint8_t>(header[3]);
    if (seq != seq_)
      return badConnection(
          fmt::format("packets out of order: got sequence id {}, expected {}", seq, seq_));
    ++seq_;
    if (packet_.size() + len > maxPacket_)
      return badConnection(
          fmt::format("packet larger than the largest accepted size of {} bytes", maxPacket_));
    size_t at = packet_.size();
    packet_.resize(at + len);
    VT_TRY(readFull(ctx, packet_.data() + at, len, false));
    if (len < kMaxPhysicalPayload) return std::string_view(packet_);
    first = false;
  }
}

base::Status PacketChannel::writePacket(const base::Context& ctx, std::string_view payload) {
  if (payload.size() > maxPacket_)
    return base::errorf("packet of {} bytes is larger than the largest allowed size of {} bytes",
                        payload.size(), maxPacket_);
  std::string frame;
  size_t chunk;
  do {
    chunk = std::min(payload.size(), kMaxPhysicalPayload);
    frame.clear();
    frame.reserve(4 + chunk);
    putU24(frame, static_cast<uint32_t>(chunk));
    putU8(frame, seq_++);
    frame.append(payload.substr(0, chunk));
    VT_TRY(stream_->write(ctx, frame));
    payload.remove_prefix(chunk);
    // A payload that fills a packet exactly is ended by an empty one.
  } while (chunk == kMaxPhysicalPayload);
  return base::ok();
}

}  // namespace vantrel::mysql
