/*
 * Formats progress rows and sends them, with plain log text, through one sink under one lock. A
 * RowLayout fixes the column widths from the totals at construction and never changes, so rows can
 * be built without the lock. The running count and the first write error do change and are touched
 * only while the lock is held. Details are indented by the same widths that build the row, so both
 * computations must stay in step.
 */
#include "driver/report/progress_display.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>

#include <fmt/format.h>

#include "driver/config/case_options.h"
#include "driver/text/visible_text.h"

namespace vantrel::driver {
namespace {

// Minimum widths in characters. The progress and worker columns grow with the totals, but never
// below their header words PROGRESS (8) and WORKER (6).
constexpr size_t kStatusWidth = 11;
constexpr size_t kAttemptWidth = 7;
constexpr size_t kElapsedWidth = 9;
constexpr size_t kMinProgressWidth = 8;
constexpr size_t kMinWorkerWidth = 6;
constexpr std::string_view kGap = "  ";

// Longer text is never cut: it pushes the later columns to the right instead.
void padRight(std::string& out, std::string_view text, size_t width) {
  out += text;
  if (text.size() < width) out.append(width - text.size(), ' ');
}

void padLeft(std::string& out, std::string_view text, size_t width) {
  if (text.size() < width) out.append(width - text.size(), ' ');
  out += text;
}

}  // namespace

// The sink keeps only the descriptor's number and does not close it, so the caller must keep it
// open while the sink is in use.
TextSink fdSink(int fd, std::string name) {
  return [fd, name = std::move(name)](std::string_view text) {
    return base::writeAll(fd, text, name);
  };
}

// Holds the stream by reference, so the stream must outlive the sink. The flush comes before the
// check so that an error in passing on buffered text is reported by this call; since a stream's
// error state persists, later calls fail too until someone clears it.
TextSink streamSink(std::ostream& stream, std::string name) {
  return [&stream, name = std::move(name)](std::string_view text) -> base::Status {
    stream.write(text.data(), std::streamsize(text.size()));
    stream.flush();
    if (!stream) return base::errorf("write {}: write error", name);
    return base::ok();
  };
}

DisplayMode detectDisplayMode(int fd, const EnvLookup& env) {
  DisplayMode mode;
  struct stat st;
  // st is filled only when fstat succeeds, so the mode may be read only after that test.
  mode.interactive = ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
  const char* term = env("TERM");
  mode.color = mode.interactive && env("NO_COLOR") == nullptr &&
               (term == nullptr || std::string_view(term) != "dumb");
  return mode;
}

int decimalWidth(int64_t n) {
  int width = 1;
  // Negating after the conversion to unsigned avoids overflow for the smallest int64_t. The sign
  // is not counted: 120 and -120 both give 3.
  for (uint64_t v = n < 0 ? 0 - uint64_t(n) : uint64_t(n); v >= 10; v /= 10) ++width;
  return width;
}

// Anything not listed gets 96, which includes a running case and the STATUS word of the header
// row.
int statusColor(std::string_view status) {
  if (status == statusWord(CaseStatus::kFail)) return 91;
  if (status == statusWord(CaseStatus::kPass) || status == kRecovered || status == kRecorded)
    return 92;
  if (status == statusWord(CaseStatus::kSkip)) return 93;
  if (status == kRetry) return 95;
  return 96;
}

RowLayout::RowLayout(int64_t total, int64_t workers, bool color)
    : total_(total),
      progressWidth_(decimalWidth(total)),
      workerWidth_(decimalWidth(workers)),
      color_(color) {}

// With a total of 120, done = 7 gives "[  7/120]", as wide as "[120/120]", so the column does not
// shift as the count grows.
std::string RowLayout::progressText(int64_t done) const {
  return fmt::format("[{:>{}}/{}]", done, progressWidth_, total_);
}

// With 12 workers, worker 3 is "w03".
std::string RowLayout::workerText(int worker) const {
  return fmt::format("w{:0{}}", worker, workerWidth_);
}

// A RUN row has no time yet. 9999 microseconds shows as "9999us" and 10 ms as "0.01s", so short
// times are not rounded to "0.00s".
std::string RowLayout::elapsedText(std::string_view status, base::Duration elapsed) {
  if (status == kRun) return "-";
  using namespace std::chrono;
  if (elapsed >= milliseconds(10)) return fmt::format("{:.2f}s", duration<double>(elapsed).count());
  return fmt::format("{}us", duration_cast<microseconds>(elapsed).count());
}

// Must add up the same fields and gaps as row(). For 120 cases on 4 workers: 9 + 11 + 6 + 7 + 9
// for the columns and five gaps of 2 make 52.
size_t RowLayout::indent() const {
  const size_t progressField = std::max(size_t(2 * progressWidth_ + 3), kMinProgressWidth);
  const size_t workerField = std::max(size_t(workerWidth_ + 1), kMinWorkerWidth);
  return progressField + kGap.size() + kStatusWidth + kGap.size() + workerField + kGap.size() +
         kAttemptWidth + kGap.size() + kElapsedWidth + kGap.size();
}

std::string RowLayout::row(const RowFields& f) const {
  std::string out;
  padRight(out, f.progress, std::max(size_t(2 * progressWidth_ + 3), kMinProgressWidth));
  out += kGap;
  // The escape sequences stay outside padRight, which counts bytes: padded together with the word,
  // they would use up the column's width while taking no room on screen.
  if (color_) out += fmt::format("\x1b[1;{}m", statusColor(f.status));
  padRight(out, f.status, kStatusWidth);
  if (color_) out += "\x1b[0m";
  out += kGap;
  padRight(out, f.worker, std::max(size_t(workerWidth_ + 1), kMinWorkerWidth));
  out += kGap;
  padRight(out, f.attempt, kAttemptWidth);
  out += kGap;
  padLeft(out, f.elapsed, kElapsedWidth);
  out += kGap;
  out += f.caseName;
  out += '\n';
  if (f.detail.empty()) return out;
  // Every detail line starts under the case name.
  const std::string pad(indent(), ' ');
  out += pad;
  for (char c : f.detail) {
    out += c;
    if (c == '\n') out += pad;
  }
  out += '\n';
  return out;
}

ProgressDisplay::ProgressDisplay(int64_t total, int64_t workers, DisplayMode mode, TextSink sink)
    : mode_(mode),
      layout_(total, workers, mode.color),
      sink_(std::move(sink)),
      total_(total),
      workers_(workers) {}

// The column titles pass through the same row() as the cases, so they line up with them; plain log
// output gets the first line only.
void ProgressDisplay::header(std::string_view runDir, std::string_view cases) {
  const std::string counted = cases.empty() ? fmt::format("{} cases", total_) : std::string(cases);
  std::string text =
      fmt::format("Running {} on {} workers in {}\n", counted, workers_, visibleText(runDir));
  if (!interactive()) {
    write(text);
    return;
  }
  text += layout_.row({.progress = "PROGRESS",
                       .status = "STATUS",
                       .worker = "WORKER",
                       .attempt = "ATTEMPT",
                       .elapsed = "ELAPSED",
                       .caseName = "CASE",
                       .detail = ""});
  write(text);
}

void ProgressDisplay::event(int worker, const CaseResult& record, std::string_view status,
                            std::string_view detail, bool final) {
  // Held from the count to the write, so that rows appear in the order of their counts. The mutex
  // is not recursive, hence writeLocked below rather than write.
  std::lock_guard lock(mu_);
  if (final) ++done_;
  const std::string progress = layout_.progressText(done_);
  const std::string workerName = layout_.workerText(worker);
  const std::string attempt = fmt::format("{}/{}", record.attempts, record.attemptLimit);
  const std::string elapsed = RowLayout::elapsedText(status, record.elapsed);
  // RowFields holds only views, so this and the other strings must live until the row is built.
  std::string label = caseLabel(record);
  // A case on a group of servers says how many it holds.
  if (record.serverOptions && instanceCount(*record.serverOptions) > 1)
    label += fmt::format(" ({} servers)", instanceCount(*record.serverOptions));
  writeLocked(layout_.row({.progress = progress,
                           .status = status,
                           .worker = workerName,
                           .attempt = attempt,
                           .elapsed = elapsed,
                           .caseName = label,
                           .detail = detail}));
}

void ProgressDisplay::write(std::string_view text) {
  std::lock_guard lock(mu_);
  writeLocked(text);
}

void ProgressDisplay::writeLocked(std::string_view text) {
  // Later texts are still tried after a failure, but only the first error is kept.
  if (auto st = sink_(text); !st && !failed_) failed_ = st.error();
}

std::optional<base::Error> ProgressDisplay::writeError() const {
  std::lock_guard lock(mu_);
  return failed_;
}

}  // namespace vantrel::driver
