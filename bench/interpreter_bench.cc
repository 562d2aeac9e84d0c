// The interpreter's own cost per script item: a `while` loop whose body grows
// a variable by self-appending `let` and counts with `inc`. Run with 10k and
// 100k passes: the time per pass should stay flat when self-appends are
// linear in the final length, and grow with the pass count if they were not.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/context.h"
#include "casescript/interpreter/interpreter.h"
#include "casescript/results/output_writer.h"

namespace {

using namespace vantrel;
using namespace vantrel::casescript;

// A test root holding one script, removed at exit.
class ScriptDir {
 public:
  explicit ScriptDir(const std::string& script) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root_ = tmpl;
    std::ofstream(root_ + "/loop.test") << script;
  }
  ~ScriptDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

void runLoop(benchmark::State& state, const std::string& body) {
  const int64_t passes = state.range(0);
  ScriptDir dir("let $i = 0;\nlet $s =;\nwhile ($i < " + std::to_string(passes) + ") {\n" + body +
                "  inc $i;\n}\necho done;\n");
  const base::Context ctx = base::Context::background();
  size_t finalLength = 0;
  for (auto _ : state) {
    StringSink sink;
    Interpreter in;
    in.files.root = dir.root();
    in.out.setSink(&sink);
    base::Status st = in.file(ctx, "loop.test", 0);
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
    finalLength = in.vars.value("s").size();
    benchmark::DoNotOptimize(sink.text());
  }
  state.counters["value_bytes"] = double(finalLength);
  // Seconds per loop pass, shown in ns by the reporter's scaling.
  state.counters["per_pass"] =
      benchmark::Counter(double(passes) * double(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SelfAppendLoop(benchmark::State& state) { runLoop(state, "  let $s = $s,x;\n"); }
BENCHMARK(BM_SelfAppendLoop)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The same loop without the growing value: the cost of the loop itself.
void BM_PlainLoop(benchmark::State& state) { runLoop(state, "  let $t = $i,x;\n"); }
BENCHMARK(BM_PlainLoop)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Text built by doubling, `let $a = $a$a;` in a loop, to 2^passes bytes: the
// rate should be that of copying memory. BM_DoublingString does the same with
// a plain std::string in the same run, as the baseline; BM_DoublingCopy
// doubles through a second variable (`let $b = $a$a; let $a = $b;`), the
// path of an assignment that is not a self-append.
void runDoubling(benchmark::State& state, const std::string& body) {
  const int64_t passes = state.range(0);
  ScriptDir dir("let $i = 0;\nlet $a = x;\nwhile ($i < " + std::to_string(passes) + ") {\n" + body +
                "  inc $i;\n}\n");
  const base::Context ctx = base::Context::background();
  for (auto _ : state) {
    StringSink sink;
    Interpreter in;
    in.budget.setLimit(size_t{1} << 30);
    in.files.root = dir.root();
    in.out.setSink(&sink);
    base::Status st = in.file(ctx, "loop.test", 0);
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(in.vars.value("a").data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t{1} << passes));
}

void BM_DoublingLet(benchmark::State& state) { runDoubling(state, "  let $a = $a$a;\n"); }
BENCHMARK(BM_DoublingLet)->Arg(20)->Arg(26)->Unit(benchmark::kMillisecond);

void BM_DoublingCopy(benchmark::State& state) {
  runDoubling(state, "  let $b = $a$a;\n  let $a = $b;\n");
}
BENCHMARK(BM_DoublingCopy)->Arg(20)->Arg(26)->Unit(benchmark::kMillisecond);

void BM_DoublingString(benchmark::State& state) {
  const int64_t passes = state.range(0);
  for (auto _ : state) {
    std::string a = "x";
    for (int64_t i = 0; i < passes; ++i) a += a;
    benchmark::DoNotOptimize(a.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (int64_t{1} << passes));
}
BENCHMARK(BM_DoublingString)->Arg(20)->Arg(26)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
