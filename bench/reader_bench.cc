// Throughput of the script reader over large generated scripts, in bytes per
// second: a realistic mix of statements, commands, comments, headers and
// write_file bodies in each result format, and hostile shapes (one long line
// of statements, a long delimiter, a header collected over many lines) that
// must stay linear.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "casescript/reader.h"

namespace cs = vantrel::casescript;

namespace {

// About `bytes` of typical test script.
std::string mixedScript(std::size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) {
    s += "# Check the result of statement " + std::to_string(i) + "\n";
    s += "--echo # case " + std::to_string(i) + "\n";
    s += "CREATE TABLE t" + std::to_string(i) + " (a INT PRIMARY KEY, b VARCHAR(20));\n";
    s +=
        "INSERT INTO t" + std::to_string(i) + " VALUES (1, 'it''s'), (2, \"a;b\"), (3, 'x\\'y');\n";
    s += "SELECT a,\n       b\n  FROM t" + std::to_string(i) + "\n WHERE a > 1 /* skip; one */;\n";
    s += "--let $n = " + std::to_string(i) + "\n";
    s += "if ($n)\n{\n  --replace_column 1 #\n  SELECT COUNT(*) FROM t" + std::to_string(i) +
         ";\n}\n\n";
    s += "## verbatim note\n";
    s += "while (`SELECT $n < 0`) {\n  dec $n;\n}\n";
    if (i % 8 == 0) s += "--write_file $MYSQL_TMP_DIR/f.txt\nline one\nline two\nEOF\n";
    s += "DROP TABLE t" + std::to_string(i) + ";\n\n";
  }
  return s;
}

void readThrough(benchmark::State& state, const std::string& script, std::string_view delimiter,
                 int version) {
  std::size_t items = 0;
  for (auto _ : state) {
    cs::Reader r(script);
    for (;;) {
      r.version = version;
      cs::ReadResult got = cs::next(r, delimiter);
      if (!got) {
        state.SkipWithError(got.error().text().c_str());
        return;
      }
      if (!got->has_value()) break;
      benchmark::DoNotOptimize((*got)->text.view().data());
      ++items;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script.size()));
  state.counters["items"] =
      benchmark::Counter(static_cast<double>(items), benchmark::Counter::kIsRate);
}

void BM_MixedScript(benchmark::State& state) {
  static const std::string script = mixedScript(8 << 20);
  readThrough(state, script, ";", static_cast<int>(state.range(0)));
}
BENCHMARK(BM_MixedScript)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Many statements on one line: each read must not rescan the line's rest.
void BM_OneLongLine(benchmark::State& state) {
  std::string script;
  while (script.size() < static_cast<std::size_t>(state.range(0))) script += "if\f(1) x;SELECT 1;";
  readThrough(state, script, ";", 2);
}
BENCHMARK(BM_OneLongLine)->Arg(1 << 18)->Arg(1 << 21)->Unit(benchmark::kMillisecond);

// A long, self-overlapping delimiter over text full of near-matches.
void BM_LongDelimiter(benchmark::State& state) {
  const std::string delimiter = std::string(200, 'a') + "b";
  std::string script;
  while (script.size() < static_cast<std::size_t>(state.range(0)))
    script += std::string(1000, 'a') + "b\n";
  readThrough(state, script, delimiter, 2);
}
BENCHMARK(BM_LongDelimiter)->Arg(1 << 18)->Arg(1 << 21)->Unit(benchmark::kMillisecond);

// A header whose condition keeps an odd number of backquotes for many lines.
void BM_LongHeader(benchmark::State& state) {
  std::string script = "if (`\n";
  while (script.size() < static_cast<std::size_t>(state.range(0))) script += "x)\n";
  script += "`)\n{\n}\n";
  readThrough(state, script, ";", 2);
}
BENCHMARK(BM_LongHeader)->Arg(1 << 18)->Arg(1 << 21)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
