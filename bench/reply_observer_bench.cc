// Reply observer throughput on a large text result set, next to a plain
// memcpy of the same bytes in the same chunks (the floor any byte-watching
// socket pays). Compare the bytes_per_second of the benchmarks of one run.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "casescript/reply_observer.h"

namespace {

using vantrel::casescript::ReplyObserver;

constexpr size_t kChunk = 16 * 1024;  // one socket read
constexpr int kRows = 100000;

std::string packet(const std::string& payload, uint8_t seq) {
  std::string h = {static_cast<char>(payload.size() & 0xFF),
                   static_cast<char>((payload.size() >> 8) & 0xFF),
                   static_cast<char>((payload.size() >> 16) & 0xFF), static_cast<char>(seq)};
  return h + payload;
}

std::string lstr(const std::string& s) { return static_cast<char>(s.size()) + s; }

// SELECT id, name, note, NULL over kRows rows: about 5 MB of reply.
const std::string& reply() {
  static const std::string bytes = [] {
    std::string out;
    uint8_t seq = 1;
    out += packet(std::string(1, 4), seq++);
    for (const char* name : {"id", "name", "note", "nothing"}) {
      std::string def = lstr("def") + lstr("test") + lstr("t") + lstr("t") + lstr(name) +
                        lstr(name) +
                        std::string("\x0c\x21\x00\x40\x00\x00\x00\xfd\x00\x00\x00\x00\x00", 13);
      out += packet(def, seq++);
    }
    out += packet(std::string("\xfe\x00\x00\x22\x00", 5), seq++);
    for (int i = 0; i < kRows; ++i) {
      std::string row = lstr(std::to_string(i)) + lstr("name-" + std::to_string(i * 7)) +
                        lstr("a somewhat longer note text for row " + std::to_string(i)) + "\xfb";
      out += packet(row, seq++);
    }
    out += packet(std::string("\xfe\x00\x00\x22\x00", 5), seq++);
    return out;
  }();
  return bytes;
}

void feedAll(ReplyObserver& o, const std::string& bytes) {
  for (size_t pos = 0; pos < bytes.size(); pos += kChunk) {
    o.feed(std::string_view(bytes).substr(pos, kChunk));
  }
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& bytes = reply();
  std::vector<char> buf(kChunk);
  for (auto _ : state) {
    for (size_t pos = 0; pos < bytes.size(); pos += kChunk) {
      size_t n = std::min(kChunk, bytes.size() - pos);
      std::memcpy(buf.data(), bytes.data() + pos, n);
      benchmark::DoNotOptimize(buf.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_Memcpy);

// Framing and classification only (result log off: rows are not captured).
void BM_ObserverFeed(benchmark::State& state) {
  const std::string& bytes = reply();
  for (auto _ : state) {
    ReplyObserver o;
    feedAll(o, bytes);
    benchmark::DoNotOptimize(o.sets.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ObserverFeed);

// As a statement with the result log and metadata on: rows captured and
// decoded one by one, as the renderer takes them.
void BM_ObserverCaptureAndDecode(benchmark::State& state) {
  const std::string& bytes = reply();
  std::vector<std::optional<std::string>> row(4);
  for (auto _ : state) {
    ReplyObserver o;
    o.TextRows = true;
    o.metadata = true;
    for (size_t pos = 0; pos < bytes.size(); pos += kChunk) {
      o.feed(std::string_view(bytes).substr(pos, kChunk));
      while (!o.rawRows.empty()) {
        if (!o.readTextRow(row)) state.SkipWithError("bad row");
      }
    }
    benchmark::DoNotOptimize(row.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_ObserverCaptureAndDecode);

}  // namespace

BENCHMARK_MAIN();
