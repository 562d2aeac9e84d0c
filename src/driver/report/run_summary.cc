/*
 * Turns the records of a finished case run into closing text: lines of names to paste, lists of
 * durations and tallies of repeated runs. The functions share no state; they read the record list
 * and return strings, empty when there is nothing to tell, except that one returns a filtered copy
 * of the records. Names pass through one escaping function before they are printed. The two
 * functions for repeated runs find a case by its position, so they need the records run after run,
 * with the cases in the same order in each run.
 */
#include "driver/report/run_summary.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"

namespace vantrel::driver {

std::string caseSelector(std::string_view name) {
  // A combination is selected after a comma: "s.x 'a,b'" as "s.x,a,b".
  std::string selector(name);
  // For "s.x 'a,b'" the quote pair opens at 3 and the size is 9, so the 3 bytes from 5 on, "a,b",
  // are the combination. The size check keeps a lone quote at the end from serving as both the
  // opening and the closing one.
  if (const size_t open = name.rfind(" '");
      open != std::string_view::npos && name.size() > open + 2 && name.back() == '\'') {
    selector = std::string(name.substr(0, open)) + "," +
               std::string(name.substr(open + 2, name.size() - open - 3));
  }
  // The view now points into `selector`, which therefore has to live until the loop below is done.
  name = selector;
  std::string escaped;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') escaped += '\\';
    escaped += c;
  }
  // Pattern escapes go in first and shell quoting last, because the shell takes its layer off
  // before the program sees the pattern.
  return shellWord(escaped);
}

std::vector<std::string> distinctNames(const std::vector<CaseResult>& records, CaseStatus status) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const CaseResult& r : records) {
    // The status is tested before the insert, so a run with another status does not mark the name
    // as seen and hide a later match.
    if (r.status == status && seen.insert(r.files.name).second) names.push_back(r.files.name);
  }
  return names;
}

namespace {

std::string selectors(const std::vector<std::string>& names) {
  std::string out;
  // Each selector brings its own leading space, which is why the callers' prefixes end without
  // one.
  for (const std::string& n : names) out += " " + caseSelector(n);
  return out;
}

}  // namespace

std::string failsLine(const std::vector<std::string>& failed) {
  if (failed.empty()) return "";
  return "FAILS:" + selectors(failed) + "\n";
}

std::string rerunLine(const std::string& command, const std::vector<std::string>& failed) {
  if (failed.empty() || command.empty()) return "";
  return "rerun with: " + command + " --" + selectors(failed) + "\n";
}

std::string passedAfterRetryLine(const std::vector<CaseResult>& records) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const CaseResult& r : records) {
    if (r.status == CaseStatus::kPass && r.attempts > 1 && seen.insert(r.files.name).second)
      names.push_back(r.files.name);
  }
  if (names.empty()) return "";
  return "PASSED AFTER RETRY:" + selectors(names) + "\n";
}

std::string flakyLines(const std::vector<CaseResult>& records) {
  std::string out;
  std::set<std::string> seen;
  for (const CaseResult& r : records) {
    // The insert comes last, so only a run that qualifies claims the name; the reason shown is
    // that of the case's first such run.
    if (r.status != CaseStatus::kPass || r.attempts < 2 || !seen.insert(r.files.name).second)
      continue;
    std::string reason = "failed";
    if (r.firstFailure) {
      reason = r.firstFailure->reason.empty() ? r.firstFailure->message : r.firstFailure->reason;
      // Without a line feed, find gives npos and substr keeps the whole text.
      reason = reason.substr(0, reason.find('\n'));
      if (reason.size() > kFlakyReasonBytes) {
        // Cut at a character boundary.
        size_t cut = kFlakyReasonBytes;
        while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xc0) == 0x80) --cut;
        // With a three-byte character at bytes 199 to 201, byte 200 is a continuation byte, so the
        // cut moves back to 199 and the character is dropped whole.
        reason = reason.substr(0, cut) + "…";
      }
    }
    out += "FLAKY: " + caseSelector(r.files.name) + " (attempt 1: " + reason + ")\n";
  }
  return out;
}

std::string leftBehindLine(const std::vector<CaseResult>& records) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const CaseResult& r : records)
    if (!r.leftBehind.empty() && seen.insert(r.files.name).second) names.push_back(r.files.name);
  if (names.empty()) return "";
  return "LEFT BEHIND:" + selectors(names) + "\n";
}

namespace {

// The case's name with its run when it runs more than once.
std::string runName(const CaseResult& r) {
  std::string name = caseSelector(r.files.name);
  if (r.runs > 1) name += fmt::format(" (run {}/{})", r.run, r.runs);
  return name;
}

std::string roundedDuration(base::Duration d) {
  // Rounds to the nearest millisecond, not down: 1499.6 ms becomes 1500 ms.
  return base::formatDuration(std::chrono::round<std::chrono::milliseconds>(d));
}

// The runs that started, longest first (stable among equals).
std::vector<const CaseResult*> longestRuns(const std::vector<CaseResult>& records) {
  // These pointers lead into `records`, so the result is valid only while the caller's vector
  // lives unchanged.
  std::vector<const CaseResult*> ran;
  for (const CaseResult& r : records)
    if (r.attempts > 0) ran.push_back(&r);
  std::stable_sort(ran.begin(), ran.end(), [](const CaseResult* a, const CaseResult* b) {
    // Compares the unrounded times, so two runs printed with the same duration may still have a
    // definite order. The comparison must stay strict, as the sort requires.
    return a->totalElapsed > b->totalElapsed;
  });
  return ran;
}

bool started(const CaseResult& r) { return r.status != CaseStatus::kNotRun; }

}  // namespace

std::string slowestLine(const std::vector<CaseResult>& records) {
  // Counts records, not started runs: with two records of which one started, the line still
  // appears.
  if (records.size() < 2) return "";
  const std::vector<const CaseResult*> ran = longestRuns(records);
  if (ran.empty()) return "";
  const size_t shown = std::min(kSlowestShown, ran.size());
  std::vector<std::string> parts;
  for (size_t i = 0; i < shown; ++i)
    parts.push_back(roundedDuration(ran[i]->totalElapsed) + " " + runName(*ran[i]));
  return fmt::format("[SLOWEST] {}\n", fmt::join(parts, ", "));
}

std::string durationsLines(const std::vector<CaseResult>& records, size_t limit) {
  const std::vector<const CaseResult*> ran = longestRuns(records);
  if (ran.empty()) return "";
  const size_t shown = limit == 0 ? ran.size() : std::min(limit, ran.size());
  std::vector<std::string> durations;
  size_t width = 0;
  for (size_t i = 0; i < shown; ++i) {
    durations.push_back(roundedDuration(ran[i]->totalElapsed));
    // The width has to be known before the first row is written, hence a loop of its own ahead of
    // the output.
    width = std::max(width, durations.back().size());
  }
  // A limit at or above the number of runs also gets the "all" heading: limit 10 with 4 runs shows
  // "all 4".
  std::string out =
      shown == ran.size()
          ? fmt::format("[DURATIONS] all {} case runs, slowest first:\n", ran.size())
          : fmt::format("[DURATIONS] slowest {} of {} case runs:\n", shown, ran.size());
  for (size_t i = 0; i < shown; ++i) {
    const CaseResult& r = *ran[i];
    out += fmt::format("  {:>{}}  {}", durations[i], width, runName(r));
    if (r.attempts > 1) out += fmt::format(" ({} attempts)", r.attempts);
    out += "\n";
  }
  return out;
}

std::vector<CaseResult> decidingRuns(const std::vector<CaseResult>& records, size_t cases,
                                     const RepeatPlan& plan) {
  // The check for zero cases also protects the modulo below.
  if (!plan.untilOutcome() || cases == 0) return records;
  // Passes are gathered in a pass of their own, since a failed run comes before the run that makes
  // up for it. With 3 cases, record 7 belongs to case 1 (7 % 3) in the third run.
  std::vector<bool> passed(cases, false);
  for (size_t i = 0; i < records.size(); ++i)
    if (records[i].status == CaseStatus::kPass) passed[i % cases] = true;
  std::vector<CaseResult> deciding;
  for (size_t i = 0; i < records.size(); ++i) {
    const CaseResult& r = records[i];
    // A first run that did not start stays, so a case that never ran still has a record.
    if (r.run > 1 && !started(r)) continue;
    if (plan.mode == RepeatMode::kUntilPass && passed[i % cases] && r.status == CaseStatus::kFail)
      continue;
    deciding.push_back(r);
    // The copied link refers to the input's records, and the run it leads to may have been dropped
    // here.
    deciding.back().nextRun = nullptr;
  }
  return deciding;
}

std::string repeatLines(const std::vector<CaseResult>& records, size_t cases,
                        const RepeatPlan& plan) {
  if (!plan.untilOutcome() || cases == 0) return "";
  const bool untilPass = plan.mode == RepeatMode::kUntilPass;
  std::string out;
  int64_t first = 0, later = 0, never = 0;
  for (size_t c = 0; c < cases; ++c) {
    // The case's last run that started, and how many did.
    const CaseResult* last = nullptr;
    // Steps from run to run of the same case; later matches overwrite earlier ones, so the last
    // started run remains.
    for (size_t i = c; i < records.size(); i += cases)
      if (started(records[i])) last = &records[i];
    // Cases that never started or ended in another status are left out of the tally, so its total
    // can be below `cases`.
    if (last == nullptr || (last->status != CaseStatus::kPass && last->status != CaseStatus::kFail))
      continue;
    const std::string name = caseSelector(last->files.name);
    const bool reached = last->status == (untilPass ? CaseStatus::kPass : CaseStatus::kFail);
    // Under until-fail a case that never failed is only counted, as is a first-run pass under
    // until-pass below.
    if (!reached) {
      ++never;
      if (untilPass) out += fmt::format("[REPEAT] {} failed all {} runs\n", name, last->run);
    } else if (last->run == 1) {
      ++first;
      if (!untilPass) out += fmt::format("[REPEAT] {} failed on its first run\n", name);
    } else {
      ++later;
      out += fmt::format("[REPEAT] {} {} on run {} of up to {}\n", name,
                         untilPass ? "passed" : "failed", last->run, last->runs);
    }
  }
  const int64_t decided = first + later + never;
  if (untilPass) {
    out += fmt::format(
        "[REPEAT] {}: {} cases: {} passed on the first run, {} on a later one, {} in no run\n",
        plan.text(), decided, first, later, never);
  } else {
    out += fmt::format(
        "[REPEAT] {}: {} cases: {} failed on the first run, {} on a later one, {} passed every "
        "run\n",
        plan.text(), decided, first, later, never);
  }
  return out;
}

}  // namespace vantrel::driver
