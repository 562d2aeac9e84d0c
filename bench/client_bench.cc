// Throughput of the MySQL client on replies that stress its packet layer.
//
// All benchmarks share one instance started through the dovrix adapter:
//  - BM_ManyRows/<decode>: one query returning 100000 small rows, read with
//    decoding (1) or consumed without decoding (0), as the observed-rows path
//    of the interpreter does.
//  - BM_LargeRow: one 17 MiB value, which arrives split over two packets.
//  - BM_Ping: one COM_PING round trip.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "instance/instance.h"
#include "mysql/connection.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

struct Shared {
  Shared() {
    std::string pattern = (fs::temp_directory_path() / "vantrel-cbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      error = "mkdtemp failed";
      return;
    }
    dir = pattern;
    auto ctx = base::Context::background();
    auto opened = instance::openWithParameters(ctx, VANTREL_DOVRIX, dir, {});
    if (!opened) {
      error = opened.error().text();
      return;
    }
    inst = std::move(*opened);
    auto root = mysql::Connection::connect(ctx, inst->options());
    if (!root || !(*root)->exec(ctx, "SET GLOBAL max_allowed_packet = 67108864")) {
      error = "cannot raise max_allowed_packet";
      return;
    }
    auto c = mysql::Connection::connect(ctx, inst->options());
    if (!c) {
      error = c.error().text();
      return;
    }
    conn = std::move(*c);
  }
  ~Shared() {
    conn.reset();
    if (inst) (void)inst->close();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
  std::string dir, error;
  std::unique_ptr<instance::Instance> inst;
  std::unique_ptr<mysql::Connection> conn;
};

Shared& shared() {
  static Shared s;
  return s;
}

// How rows are read: skipped, copied into strings, or handed out as views of
// the received packet.
enum class Read { kSkip, kCopy, kView };

// Reads every row of `sql`; returns the number of value bytes seen (or rows
// when skipping), or -1 on error.
int64_t drain(mysql::Connection& conn, const char* sql, Read mode) {
  auto ctx = base::Context::background();
  auto rows = conn.query(ctx, sql);
  if (!rows) return -1;
  std::vector<std::optional<std::string>> row;
  int64_t seen = 0;
  for (;;) {
    auto more = mode == Read::kView ? (*rows)->nextRow(ctx)
                                    : (*rows)->next(ctx, mode == Read::kCopy ? &row : nullptr);
    if (!more) return -1;
    if (!*more) break;
    if (mode == Read::kSkip) {
      ++seen;
    } else if (mode == Read::kCopy) {
      for (const auto& v : row)
        if (v) seen += static_cast<int64_t>(v->size());
    } else {
      for (const auto& v : (*rows)->row())
        if (v) seen += static_cast<int64_t>(v->size());
    }
  }
  return (*rows)->close(ctx) ? seen : -1;
}

// Arg: 0 skips the rows, 1 copies their values, 2 reads them as views.
void BM_ManyRows(benchmark::State& state) {
  Shared& s = shared();
  if (!s.conn) return state.SkipWithError(s.error.c_str());
  const auto mode = static_cast<Read>(state.range(0));
  for (auto _ : state) {
    int64_t n = drain(*s.conn, "SELECT seq, 'abcdefgh' FROM test.seq_1_to_100000", mode);
    if (n < 0) return state.SkipWithError("query failed");
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_ManyRows)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

void BM_LargeRow(benchmark::State& state) {
  Shared& s = shared();
  if (!s.conn) return state.SkipWithError(s.error.c_str());
  for (auto _ : state) {
    int64_t n = drain(*s.conn, "SELECT REPEAT('x', 17*1024*1024)", Read::kCopy);
    if (n != 17 << 20) return state.SkipWithError("query failed");
  }
  state.SetBytesProcessed(state.iterations() * (17 << 20));
}
BENCHMARK(BM_LargeRow)->Unit(benchmark::kMillisecond);

void BM_Ping(benchmark::State& state) {
  Shared& s = shared();
  if (!s.conn) return state.SkipWithError(s.error.c_str());
  auto ctx = base::Context::background();
  for (auto _ : state)
    if (!s.conn->ping(ctx)) return state.SkipWithError("ping failed");
}
BENCHMARK(BM_Ping)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
