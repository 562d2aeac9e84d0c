// Reply observer throughput on text result sets. Every benchmark has a
// baseline of the same name with "Baseline" added: a plain memcpy of the same
// bytes in the same socket-read chunks, the floor any byte-watching socket
// pays. Compare the bytes_per_second of a benchmark with its baseline of the
// same run; the ratio is what the observer costs.
//
// Inputs: "narrow" is SELECT id, name, note, NULL over 100000 rows (about
// 6 MB, many small packets); "wide" is 20000 rows of two 250-byte texts
// (about 10 MB, fewer and larger packets).
#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casescript/session/reply_observer.h"

namespace {

using vantrel::casescript::ReplyObserver;

constexpr size_t kChunk = 16 * 1024;  // one socket read

std::string packet(const std::string& payload, uint8_t seq) {
  std::string h = {static_cast<char>(payload.size() & 0xFF),
                   static_cast<char>((payload.size() >> 8) & 0xFF),
                   static_cast<char>((payload.size() >> 16) & 0xFF), static_cast<char>(seq)};
  return h + payload;
}

// Length-encoded string for values shorter than 251 bytes.
std::string lstr(const std::string& s) { return static_cast<char>(s.size()) + s; }

struct Reply {
  std::string bytes;
  size_t columns = 0;
};

// A complete result set: column count, definitions, EOF, rows, EOF.
Reply resultSet(const std::vector<std::string>& names, int rows, std::string (*row)(int index)) {
  Reply r;
  r.columns = names.size();
  uint8_t seq = 1;
  r.bytes += packet(std::string(1, static_cast<char>(names.size())), seq++);
  for (const std::string& name : names) {
    std::string def = lstr("def") + lstr("test") + lstr("t") + lstr("t") + lstr(name) + lstr(name) +
                      std::string("\x0c\x21\x00\x40\x00\x00\x00\xfd\x00\x00\x00\x00\x00", 13);
    r.bytes += packet(def, seq++);
  }
  r.bytes += packet(std::string("\xfe\x00\x00\x22\x00", 5), seq++);
  for (int i = 0; i < rows; ++i) r.bytes += packet(row(i), seq++);
  r.bytes += packet(std::string("\xfe\x00\x00\x22\x00", 5), seq++);
  return r;
}

enum class Input { kNarrow, kWide };

const Reply& reply(Input input) {
  static const Reply narrow = resultSet({"id", "name", "note", "nothing"}, 100000, [](int i) {
    return lstr(std::to_string(i)) + lstr("name-" + std::to_string(i * 7)) +
           lstr("a somewhat longer note text for row " + std::to_string(i)) + "\xfb";
  });
  static const Reply wide = resultSet({"a", "b"}, 20000, [](int i) {
    return lstr(std::string(250, static_cast<char>('a' + i % 26))) +
           lstr(std::string(250, static_cast<char>('z' - i % 26)));
  });
  return input == Input::kNarrow ? narrow : wide;
}

void setBytes(benchmark::State& state, const std::string& bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(bytes.size()));
}

// The floor: each chunk copied once, as a socket read into a buffer does.
void copyChunks(const std::string& bytes, std::vector<char>& buf) {
  for (size_t pos = 0; pos < bytes.size(); pos += kChunk) {
    size_t n = std::min(kChunk, bytes.size() - pos);
    std::memcpy(buf.data(), bytes.data() + pos, n);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
}

void baseline(benchmark::State& state, Input input) {
  const std::string& bytes = reply(input).bytes;
  std::vector<char> buf(kChunk);
  for (auto _ : state) copyChunks(bytes, buf);
  setBytes(state, bytes);
}

// Framing and classification only (result log off: rows are not captured).
void BM_ObserverFeed(benchmark::State& state, Input input) {
  const std::string& bytes = reply(input).bytes;
  for (auto _ : state) {
    ReplyObserver o;
    for (size_t pos = 0; pos < bytes.size(); pos += kChunk) {
      o.feed(std::string_view(bytes).substr(pos, kChunk));
    }
    benchmark::DoNotOptimize(o.sets.data());
  }
  setBytes(state, bytes);
}

void BM_ObserverFeedBaseline(benchmark::State& state, Input input) { baseline(state, input); }

// As a statement with the result log and metadata on: rows captured and
// decoded one by one into a reused row of strings, as the renderer takes
// them after each socket read.
void BM_ObserverDecode(benchmark::State& state, Input input) {
  const Reply& r = reply(input);
  std::vector<std::optional<std::string>> row(r.columns);
  for (auto _ : state) {
    ReplyObserver o;
    o.textRows = true;
    o.metadata = true;
    for (size_t pos = 0; pos < r.bytes.size(); pos += kChunk) {
      o.feed(std::string_view(r.bytes).substr(pos, kChunk));
      while (!o.rawRows.empty()) {
        if (!o.readTextRow(row)) state.SkipWithError("bad row");
      }
    }
    benchmark::DoNotOptimize(row.data());
  }
  setBytes(state, r.bytes);
}

void BM_ObserverDecodeBaseline(benchmark::State& state, Input input) { baseline(state, input); }

// The same with each value a view into the captured row.
void BM_ObserverDecodeViews(benchmark::State& state, Input input) {
  const Reply& r = reply(input);
  std::vector<std::optional<std::string_view>> row(r.columns);
  for (auto _ : state) {
    ReplyObserver o;
    o.textRows = true;
    o.metadata = true;
    for (size_t pos = 0; pos < r.bytes.size(); pos += kChunk) {
      o.feed(std::string_view(r.bytes).substr(pos, kChunk));
      while (!o.rawRows.empty()) {
        if (!o.readTextRow(row)) state.SkipWithError("bad row");
        benchmark::DoNotOptimize(row.data());
      }
    }
  }
  setBytes(state, r.bytes);
}

void BM_ObserverDecodeViewsBaseline(benchmark::State& state, Input input) {
  baseline(state, input);
}

BENCHMARK_CAPTURE(BM_ObserverFeed, narrow, Input::kNarrow);
BENCHMARK_CAPTURE(BM_ObserverFeedBaseline, narrow, Input::kNarrow);
BENCHMARK_CAPTURE(BM_ObserverFeed, wide, Input::kWide);
BENCHMARK_CAPTURE(BM_ObserverFeedBaseline, wide, Input::kWide);
BENCHMARK_CAPTURE(BM_ObserverDecode, narrow, Input::kNarrow);
BENCHMARK_CAPTURE(BM_ObserverDecodeBaseline, narrow, Input::kNarrow);
BENCHMARK_CAPTURE(BM_ObserverDecode, wide, Input::kWide);
BENCHMARK_CAPTURE(BM_ObserverDecodeBaseline, wide, Input::kWide);
BENCHMARK_CAPTURE(BM_ObserverDecodeViews, narrow, Input::kNarrow);
BENCHMARK_CAPTURE(BM_ObserverDecodeViewsBaseline, narrow, Input::kNarrow);
BENCHMARK_CAPTURE(BM_ObserverDecodeViews, wide, Input::kWide);
BENCHMARK_CAPTURE(BM_ObserverDecodeViewsBaseline, wide, Input::kWide);

}  // namespace

BENCHMARK_MAIN();
