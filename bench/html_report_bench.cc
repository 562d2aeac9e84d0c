// The HTML run page of a large run: rendering it, and its size, for 1,000
// and 10,000 cases on 8 workers, 1% of them failed with a 40-line diff and
// 1% flaky. Compare bytes_per_case and the time per case between the two
// sizes (the same figures mean the page grows linearly).
//
// With VANTREL_HTML_BENCH_PAGE=<dir> the program also writes the pages it
// rendered there (html-<cases>.html) for bench/html_page_open.sh, which
// times a headless Chromium opening them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "driver/report/html_report.h"

namespace vantrel::driver {
namespace {

RunReport largeReport(int cases) {
  using std::chrono::milliseconds;
  constexpr int kWorkers = 8;
  RunReport r;
  r.facts.command = "vantrel --dovrix=/usr/bin/dovrix --run-dir=/tmp -j 8";
  r.facts.workers = kWorkers;
  r.facts.version = "bench";
  r.workers.resize(kWorkers);
  std::vector<milliseconds> clock(kWorkers, milliseconds(1500));
  std::string diff = "--- a.result\n+++ a.reject\n@@ -1,40 +1,40 @@\n";
  for (int line = 0; line < 20; ++line)
    diff += "-SELECT " + std::to_string(line) + " AS expected_value_column;\n+SELECT " +
            std::to_string(line) + " AS received_value_column;\n";
  for (int i = 0; i < cases; ++i) {
    ReportCase c;
    c.name = "suite" + std::to_string(i % 40) + ".case_number_" + std::to_string(i);
    c.suite = "suite" + std::to_string(i % 40);
    const bool failed = i % 100 == 7, flaky = i % 100 == 42;
    c.status = failed ? CaseStatus::kFail : CaseStatus::kPass;
    c.attempts = failed || flaky ? 2 : 1;
    const size_t w = size_t(i % kWorkers);
    r.workers[w].number = int(w + 1);
    for (int a = 1; a <= c.attempts; ++a) {
      const milliseconds took(50 + i % 300);
      const bool last = a == c.attempts;
      const AttemptOutcome outcome = !last    ? AttemptOutcome::kRetried
                                     : failed ? AttemptOutcome::kFail
                                              : AttemptOutcome::kPass;
      r.workers[w].attempts.push_back({size_t(i), a, clock[w], clock[w] + took, outcome});
      clock[w] += took;
      c.total += took;
      if (outcome != AttemptOutcome::kPass) {
        FailedAttempt f;
        f.attempt = a;
        f.worker = int(w + 1);
        f.retried = !last;
        f.failure = AttemptFailure::plain("mismatch", "differs");
        f.failure.reason = "mismatch at line 3";
        f.failure.keptDirectory = "/tmp/run/failed-w1-" + c.name + "-attempt1";
        f.diff = diff;
        f.logTail = "2026-01-01  0:00:00 0 [Note] ready for connections\n";
        c.failures.push_back(f);
        r.workers[w].starts.push_back({clock[w], clock[w] + milliseconds(900), true});
        clock[w] += milliseconds(900);
      }
    }
    r.cases.push_back(std::move(c));
  }
  r.facts.wallTime = *std::max_element(clock.begin(), clock.end());
  return r;
}

void BM_HtmlPage(benchmark::State& state) {
  const int cases = int(state.range(0));
  const RunReport report = largeReport(cases);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string page = htmlReport(report);
    bytes = page.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["page_KiB"] = double(bytes) / 1024;
  state.counters["bytes_per_case"] = double(bytes) / cases;
  state.counters["cases_per_second"] =
      benchmark::Counter(double(cases), benchmark::Counter::kIsIterationInvariantRate);
  if (const char* dir = std::getenv("VANTREL_HTML_BENCH_PAGE")) {
    std::ofstream(std::string(dir) + "/html-" + std::to_string(cases) + ".html")
        << htmlReport(report);
  }
}
BENCHMARK(BM_HtmlPage)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vantrel::driver

BENCHMARK_MAIN();
