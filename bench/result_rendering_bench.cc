// Result rendering of a large text result in each layout, next to reading the
// same rows through the cursor without rendering them (the floor every layout
// pays: the client and its row decoding).
//
// The reply is recorded bytes of a 5-column result (a NOT NULL integer, two
// strings, a decimal and a mostly-NULL string) replayed through a stream that
// serves each reply after its request, so the whole statement path runs:
// session, handshake, query, cursor, `renderResult`, output writer.
//
// Compare rows_per_second within one run: the layouts against the cursor
// floor, and 1M rows against 100k rows of the same layout (the same rate means
// time grows linearly). Timed iterations run in warm memory (see
// keepFreedMemory); a statement that retains rows in cold memory also pays the
// page faults of what it retains. peak_MiB is the most heap the iteration
// held above what it started with: the plain layout retains its result set (a
// failing row must leave none of the set's lines), sorted and table retain
// their rows.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "casescript/results/output_writer.h"
#include "casescript/results/result_format.h"
#include "casescript/results/result_rendering.h"
#include "casescript/session/session.h"

// Heap accounting for the peak-memory counter: every allocation of the
// process goes through these.
namespace {
std::atomic<int64_t> liveBytes{0};
std::atomic<int64_t> peakBytes{0};

void countAllocation(void* p) {
  const int64_t now = liveBytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}
}  // namespace

// GCC sees the free() below, inlined into code that allocated with new, as a
// mismatch; here new is malloc, so it is not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  countAllocation(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  liveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace vantrel;
using casescript::Display;
using casescript::OutputWriter;
using casescript::RenderMode;
using casescript::ResultFormat;

constexpr size_t kChunk = 16 * 1024;  // one socket read

void putU16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void putU32(std::string& s, uint32_t v) {
  putU16(s, static_cast<uint16_t>(v & 0xFFFF));
  putU16(s, static_cast<uint16_t>(v >> 16));
}
std::string lstr(std::string_view v) { return static_cast<char>(v.size()) + std::string(v); }

// Appends one packet with its header; `seq` counts on.
void packet(std::string& out, std::string_view payload, uint8_t& seq) {
  out += static_cast<char>(payload.size() & 0xFF);
  out += static_cast<char>((payload.size() >> 8) & 0xFF);
  out += static_cast<char>((payload.size() >> 16) & 0xFF);
  out += static_cast<char>(seq++);
  out += payload;
}

std::string greeting() {
  std::string g;
  g += '\x0a';
  g += "10.11.99-replay";
  g += '\0';
  putU32(g, 42);
  g += "12345678";
  g += '\0';
  // Everything but SSL and CLIENT_DEPRECATE_EOF.
  const uint32_t caps = 0xFFFFFFFFu & ~0x01000000u & ~0x00000800u;
  putU16(g, static_cast<uint16_t>(caps & 0xFFFF));
  g += static_cast<char>(45);
  putU16(g, 0x0002);
  putU16(g, static_cast<uint16_t>(caps >> 16));
  g += static_cast<char>(21);
  g.append(10, '\0');
  g += "9abcdefghijk";
  g += '\0';
  g += "mysql_native_password";
  g += '\0';
  std::string out;
  uint8_t seq = 0;
  packet(out, g, seq);
  return out;
}

std::string okReply() {
  std::string ok = {'\0', '\0', '\0', '\x02', '\0', '\0', '\0'};
  std::string out;
  uint8_t seq = 2;
  packet(out, ok, seq);
  return out;
}

std::string columnDef(std::string_view name, uint8_t type, uint16_t flags) {
  std::string def = lstr("def") + lstr("test") + lstr("t") + lstr("t") + lstr(name) + lstr(name);
  def += '\x0c';
  putU16(def, 45);
  putU32(def, 80);
  def += static_cast<char>(type);
  putU16(def, flags);
  def += '\0';
  def.append(2, '\0');
  return def;
}

// SELECT id, name, note, amount, maybe FROM t: `rows` rows in an order that
// sorting has to change.
std::string resultReply(int rows) {
  std::string out;
  uint8_t seq = 1;
  packet(out, std::string(1, '\x05'), seq);
  packet(out, columnDef("id", 3, 0x0001), seq);
  packet(out, columnDef("name", 253, 0), seq);
  packet(out, columnDef("note", 253, 0), seq);
  packet(out, columnDef("amount", 246, 0), seq);
  packet(out, columnDef("maybe", 253, 0), seq);
  const std::string eof = {'\xfe', '\0', '\0', '\x22', '\0'};
  packet(out, eof, seq);
  for (int i = 0; i < rows; ++i) {
    const int id = static_cast<int>((static_cast<int64_t>(i) * 7919) % rows);
    std::string row = lstr(std::to_string(id)) + lstr("name-" + std::to_string(i % 9973)) +
                      lstr("a somewhat longer note for row " + std::to_string(i)) +
                      lstr(std::to_string(i % 1000) + "." + std::to_string(10 + i % 90));
    row += i % 4 == 0 ? lstr("present") : std::string(1, '\xfb');
    packet(out, row, seq);
  }
  packet(out, eof, seq);
  return out;
}

// The server side of one session, recorded: each reply is served, in socket-
// sized reads, only after the request it answers was written.
class ReplayStream : public mysql::Stream {
 public:
  explicit ReplayStream(std::vector<std::string_view> replies) : replies_(std::move(replies)) {}

  base::Result<size_t> read(const base::Context&, char* buf, size_t len) override {
    if (current_ >= replies_.size() || pos_ == replies_[current_].size())
      return base::Error(base::ErrorKind::kEndOfStream, "replay: nothing more to read");
    const size_t n = std::min({len, kChunk, replies_[current_].size() - pos_});
    std::memcpy(buf, replies_[current_].data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Status write(const base::Context&, std::string_view) override {
    ++current_;
    pos_ = 0;
    return base::ok();
  }
  base::Status close() override { return base::ok(); }

 private:
  std::vector<std::string_view> replies_;
  size_t current_ = 0;
  size_t pos_ = 0;
};

struct Recording {
  std::string greeting = ::greeting();
  std::string login = okReply();
  std::string result;
};

const Recording& recording(int rows) {
  static std::map<int, Recording> cache;  // built before any timing starts
  auto it = cache.find(rows);
  if (it == cache.end()) {
    Recording r;
    r.result = resultReply(rows);
    it = cache.emplace(rows, std::move(r)).first;
  }
  return it->second;
}

class DiscardSink : public casescript::OutputSink {
 public:
  base::Status write(std::string_view data) override {
    bytes += data.size();
    return base::ok();
  }
  size_t bytes = 0;
};

enum class Layout { kCursorOnly, kPlain, kVertical, kTable, kSorted };

// One statement: a session over the replay, the query, and the rows rendered
// (or only read, for the floor).
void runStatement(benchmark::State& state, const Recording& rec, Layout layout, size_t& written) {
  base::Context ctx = base::Context::background();
  mysql::ConnectionSettings settings;
  settings.user = "root";
  settings.dial = [&rec](const base::Context&, const std::string&,
                         const std::string&) -> base::Result<std::unique_ptr<mysql::Stream>> {
    return std::make_unique<ReplayStream>(
        std::vector<std::string_view>{rec.greeting, rec.login, rec.result});
  };
  auto session = casescript::openSession(ctx, settings);
  if (!session) return state.SkipWithError(session.error().text().c_str());
  casescript::Session& s = **session;

  auto rows = s.conn->query(ctx, "SELECT id, name, note, amount, maybe FROM t");
  if (!rows) return state.SkipWithError(rows.error().text().c_str());

  if (layout == Layout::kCursorOnly) {
    while (true) {
      auto more = (*rows)->nextRow(ctx);
      if (!more) return state.SkipWithError(more.error().text().c_str());
      if (!*more) break;
      benchmark::DoNotOptimize((*rows)->row().data());
    }
    (void)(*rows)->close(ctx);
  } else {
    ResultFormat format;
    format.display.vertical = layout == Layout::kVertical;
    format.display.version = layout == Layout::kTable ? 3 : 0;
    format.sorted = layout == Layout::kSorted;
    DiscardSink sink;
    OutputWriter out(&sink);
    base::Status st = casescript::renderResult(ctx, **rows, RenderMode{}, out, format, &s.trackers);
    if (!st) return state.SkipWithError(st.error().text().c_str());
    (void)out.flush();
    written = sink.bytes;
  }
  (void)s.conn->close();
}

// Freed memory stays in the process, so that every timed iteration renders
// into memory the warm-up already touched: page faults, which cost a lot on
// virtual machines, would otherwise hit only the sizes that outgrow the
// allocator's cache and hide the rendering's own cost per row.
void keepFreedMemory() {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
}

void BM_Render(benchmark::State& state, Layout layout) {
  keepFreedMemory();
  const int rows = static_cast<int>(state.range(0));
  const Recording& rec = recording(rows);
  int64_t peak = 0;
  size_t written = 0;
  runStatement(state, rec, layout, written);  // warm-up, untimed
  for (auto _ : state) {
    const int64_t base = liveBytes.load();
    peakBytes.store(base);
    runStatement(state, rec, layout, written);
    peak = std::max(peak, peakBytes.load() - base);
  }
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
  state.counters["reply_MiB"] = static_cast<double>(rec.result.size()) / (1024.0 * 1024.0);
  state.counters["output_MiB"] = static_cast<double>(written) / (1024.0 * 1024.0);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
}

BENCHMARK_CAPTURE(BM_Render, cursor_only, Layout::kCursorOnly)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Render, plain, Layout::kPlain)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Render, vertical, Layout::kVertical)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Render, table, Layout::kTable)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Render, sorted, Layout::kSorted)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
