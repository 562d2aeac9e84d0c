/*
 * Collects timed events from concurrently running workers and turns them into one plain report for
 * an HTML page. During the run, events append attempts and instance starts to per-worker lanes and
 * copy failures into a separate list, with one mutex guarding both. At the end, report() joins the
 * two with the case records, matching by record address, and adds diff text and log tails from
 * disk. The free functions around it check the page's path, build the header facts and hand the
 * finished report to the renderer.
 */
#include "driver/report/run_recorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/text.h"
#include "base/version.h"
#include "driver/files/log_tail.h"
#include "driver/files/worker_area.h"
#include "driver/report/html_report.h"
#include "driver/report/junit_report.h"
#include "driver/report/run_summary.h"

namespace vantrel::driver {
namespace {

// The outcome of an attempt that ends with the progress event `status`;
// false for events that end none.
bool endingOutcome(std::string_view status, AttemptOutcome& outcome) {
  if (status == kRetry) {
    outcome = AttemptOutcome::kRetried;
  } else if (status == statusWord(CaseStatus::kFail)) {
    outcome = AttemptOutcome::kFail;
  } else if (status == statusWord(CaseStatus::kSkip)) {
    outcome = AttemptOutcome::kSkip;
  } else if (status == statusWord(CaseStatus::kPass) || status == kRecovered ||
             status == kRecorded) {
    outcome = AttemptOutcome::kPass;
  } else {
    // Leaves `outcome` unwritten, so a caller must test the result before reading it.
    return false;
  }
  return true;
}

// At most `limit` bytes from the start of the file at `path`; `cut` tells
// whether there was more. Empty when the file cannot be read.
std::string readStart(const std::string& path, size_t limit, bool& cut) {
  cut = false;
  // O_NONBLOCK keeps the open from waiting for a writer should the path name a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return "";
  // The extra byte is how a longer file is noticed: with a limit of 4, a 4-byte file leaves `have`
  // at 4 and `cut` false, while a 5-byte file brings `have` to 5, which sets `cut` and drops the
  // fifth byte.
  std::string text(limit + 1, '\0');
  size_t have = 0;
  while (have < text.size()) {
    const ssize_t n = ::read(fd, text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here, and the bytes read so far are kept.
    if (n <= 0) break;
    have += size_t(n);
  }
  ::close(fd);
  if (have > limit) {
    cut = true;
    have = limit;
  }
  text.resize(have);
  return text;
}

}  // namespace

RunRecorder::RunRecorder(base::TimePoint origin, int workers)
    : origin_(origin), lanes_(size_t(std::max(workers, 0))) {}

// The caller must hold mu_. A number beyond the lanes made so far grows the vector (worker 3 with
// two lanes makes a third, at index 2), which can move the lanes, so a returned reference holds
// only until the next call. Numbers below 1 share the first lane.
RunRecorder::Lane& RunRecorder::lane(int worker) {
  if (worker < 1) worker = 1;
  if (size_t(worker) > lanes_.size()) lanes_.resize(size_t(worker));
  return lanes_[size_t(worker - 1)];
}

bool RunRecorder::close(Lane& lane, const CaseResult& record, AttemptOutcome outcome,
                        base::Duration end) {
  // Searches from the newest attempt back, since a retried case has several spans with the same
  // record and the earlier ones are already closed.
  for (auto it = lane.attempts.rbegin(); it != lane.attempts.rend(); ++it) {
    if (!it->open || it->record != &record) continue;
    it->open = false;
    it->span.end = end;
    it->span.outcome = outcome;
    return true;
  }
  return false;
}

void RunRecorder::event(int worker, const CaseResult& record, std::string_view status) {
  // Taken before the lock, so that waiting for other workers does not shift the recorded time.
  const base::Duration now = offset(base::Clock::now());
  std::lock_guard lock(mu_);
  Lane& l = lane(worker);
  if (status == kRun) {
    Span s;
    s.record = &record;
    s.span.attempt = record.attempts;
    s.span.start = s.span.end = now;
    l.attempts.push_back(std::move(s));
    return;
  }
  if (status == kLeftBehindWarning) {
    // Does not ask for an open span: the warning may come after the attempt has been closed.
    for (auto it = l.attempts.rbegin(); it != l.attempts.rend(); ++it) {
      if (it->record != &record) continue;
      it->span.leftBehind = true;
      break;
    }
    return;
  }
  AttemptOutcome outcome;
  if (!endingOutcome(status, outcome)) return;
  const bool attempted = close(l, record, outcome, now);
  // close() returning true means the list is not empty. That back() is the attempt just closed
  // relies on a worker ending one attempt before it begins the next.
  if (attempted && outcome == AttemptOutcome::kFail && record.failure &&
      record.failure->type == "left behind")
    l.attempts.back().span.leftBehind = true;
  // The failure is copied now because a later attempt may replace the one in the record. It is
  // kept even when no attempt was open.
  if ((outcome == AttemptOutcome::kRetried || outcome == AttemptOutcome::kFail) && record.failure) {
    failures_.push_back(
        {&record, record.attempts, worker, outcome == AttemptOutcome::kRetried, *record.failure});
  }
}

void RunRecorder::instanceStart(int worker, base::TimePoint began, base::TimePoint ended, bool ok) {
  std::lock_guard lock(mu_);
  lane(worker).starts.push_back({offset(began), offset(ended), ok});
}

RunReport RunRecorder::report(const std::vector<CaseResult>& records, RunFacts facts,
                              base::TimePoint now) const {
  RunReport out;
  out.facts = std::move(facts);
  // Keyed by address, so `records` must hold the very objects the events named; entries for a
  // copied vector would find no match and be dropped.
  std::unordered_map<const CaseResult*, size_t> index;
  out.cases.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    const CaseResult& r = records[i];
    index[&r] = i;
    ReportCase c;
    c.name = r.files.name;
    c.suite = suitePath(r.files);
    c.run = r.run;
    c.runs = r.runs;
    c.status = r.status;
    c.attempts = r.attempts;
    c.total = r.totalElapsed;
    c.skipReason = r.skipReason;
    c.leftBehind = r.leftBehind;
    c.leftBehindFile = r.leftBehindFile;
    out.cases.push_back(std::move(c));
  }

  std::lock_guard lock(mu_);
  const base::Duration end = offset(now);
  for (size_t w = 0; w < lanes_.size(); ++w) {
    WorkerLane lane;
    lane.number = int(w + 1);
    lane.starts = lanes_[w].starts;
    for (const Span& s : lanes_[w].attempts) {
      auto at = index.find(s.record);
      if (at == index.end()) continue;
      AttemptSpan span = s.span;
      span.caseIndex = at->second;
      if (s.open) {
        // An attempt may have begun after `now` was taken; the maximum keeps its span from ending
        // before it starts.
        span.end = std::max(end, span.start);
        span.outcome = AttemptOutcome::kInterrupted;
      }
      lane.attempts.push_back(span);
    }
    out.workers.push_back(std::move(lane));
  }

  // Shared by all failures in the order they were recorded: 16 MiB is used up by 64 diffs of the
  // full 256 KiB, and later ones get no diff text.
  size_t diffBudget = kHtmlAllDiffsBytes;
  for (const Failure& f : failures_) {
    auto at = index.find(f.record);
    if (at == index.end()) continue;
    FailedAttempt a;
    a.attempt = f.attempt;
    a.worker = f.worker;
    a.retried = f.retried;
    a.failure = f.failure;
    // The diff file beside the reject holds the last attempt's diff; an
    // attempt that was retried shows the bounded diff it had at the time.
    if (a.failure.type == "mismatch" && diffBudget > 0) {
      if (!a.retried && !a.failure.diffPath.empty())
        a.diff = readStart(a.failure.diffPath, std::min(kHtmlDiffBytes, diffBudget), a.diffCut);
      // Serves retried attempts, and also a last attempt whose diff file is unnamed, unreadable or
      // empty.
      if (a.diff.empty()) a.diff = a.failure.detail.substr(0, std::min(kHtmlDiffBytes, diffBudget));
      diffBudget -= std::min(diffBudget, a.diff.size());
    }
    if (!a.failure.keptDirectory.empty())
      a.logTail =
          logTail(base::joinPath(workerArea(a.failure.keptDirectory).instanceDir, "console.log"),
                  kHtmlLogLines);
    out.cases[at->second].failures.push_back(std::move(a));
  }
  // A failure that no event carried (none is expected) still shows.
  for (size_t i = 0; i < records.size(); ++i) {
    // Cases were filled in the order of `records`, so the same index names the same case in both.
    // A failure added here keeps worker 0, and an attempt count of 0 is raised to 1.
    ReportCase& c = out.cases[i];
    if (c.status != CaseStatus::kFail || !c.failures.empty() || !records[i].failure) continue;
    FailedAttempt a;
    a.attempt = std::max(1, records[i].attempts);
    a.failure = *records[i].failure;
    c.failures.push_back(std::move(a));
  }
  // Failures were added in recording order; the stable sort keeps that order between equal attempt
  // numbers.
  for (ReportCase& c : out.cases)
    std::stable_sort(
        c.failures.begin(), c.failures.end(),
        [](const FailedAttempt& a, const FailedAttempt& b) { return a.attempt < b.attempt; });
  return out;
}

base::Status checkPagePath(const std::string& path, std::string_view what) {
  if (path.empty()) return base::Error(std::string(what) + " needs a file name");
  const std::string named = std::string(what) + " " + base::quote(path);
  struct stat st;
  // A failing stat is fine here, as the page need not exist yet; only an existing directory is
  // refused.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return base::systemError(named, EISDIR);
  const std::string dir = base::dirName(path);
  if (::stat(dir.c_str(), &st) != 0) return base::systemError(named, errno);
  if (!S_ISDIR(st.st_mode)) return base::systemError(named, ENOTDIR);
  return base::ok();
}

std::string runCommandLine(const Options& o) {
  std::string command = "vantrel";
  for (const auto& [name, value] : o.occurrences) {
    if (name == "password") continue;
    // Name and value are joined before quoting, so that a value with spaces stays in one shell
    // word with its option.
    command += " " + shellWord("--" + name + "=" + value);
  }
  if (!o.selectors.empty()) {
    command += " --";
    for (const std::string& s : o.selectors) command += " " + shellWord(s);
  }
  return command;
}

RunFacts runFacts(const CaseSetup& setup, int workers, int64_t starts,
                  const std::vector<std::string>& failed, base::Duration elapsed,
                  bool interrupted) {
  RunFacts f;
  f.command = setup.runCommand;
  // Without a failed case or a base command to extend, the rerun command stays empty.
  if (!failed.empty() && !setup.rerunCommand.empty()) {
    f.rerunFailed = setup.rerunCommand + " --";
    for (const std::string& name : failed) f.rerunFailed += " " + caseSelector(name);
  }
  f.shard = setup.shard;
  f.startedAt = setup.startedWall;
  f.wallTime = elapsed;
  f.workers = workers;
  f.instanceStarts = starts;
  f.interrupted = interrupted;
  f.version = std::string(base::kVersion);
  return f;
}

base::Status writeRunPage(const CaseSetup& setup, const RunRecorder& recorder,
                          const std::vector<CaseResult>& records, RunFacts facts) {
  // The clock is read here, so attempts still open end at the moment the page is built.
  const RunReport report = recorder.report(records, std::move(facts), base::Clock::now());
  if (auto st = writeHtmlReport(setup.htmlFile, report); !st)
    return base::wrapf(st.error(), "html report: {}", st.error());
  return base::ok();
}

}  // namespace vantrel::driver
