#include "driver/report/run_summary.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/text.h"

namespace vantrel::driver {

std::string caseSelector(std::string_view name) {
  // A combination is selected after a comma: "s.x 'a,b'" as "s.x,a,b".
  std::string selector(name);
  if (const size_t open = name.rfind(" '");
      open != std::string_view::npos && name.size() > open + 2 && name.back() == '\'') {
    selector = std::string(name.substr(0, open)) + "," +
               std::string(name.substr(open + 2, name.size() - open - 3));
  }
  name = selector;
  std::string escaped;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return shellWord(escaped);
}

std::vector<std::string> distinctNames(const std::vector<CaseResult>& records, CaseStatus status) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const CaseResult& r : records) {
    if (r.status == status && seen.insert(r.files.name).second) names.push_back(r.files.name);
  }
  return names;
}

namespace {

std::string selectors(const std::vector<std::string>& names) {
  std::string out;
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
    if (r.status != CaseStatus::kPass || r.attempts < 2 || !seen.insert(r.files.name).second)
      continue;
    std::string reason = "failed";
    if (r.firstFailure) {
      reason = r.firstFailure->reason.empty() ? r.firstFailure->message : r.firstFailure->reason;
      reason = reason.substr(0, reason.find('\n'));
      if (reason.size() > kFlakyReasonBytes) {
        // Cut at a character boundary.
        size_t cut = kFlakyReasonBytes;
        while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xc0) == 0x80) --cut;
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

std::string slowestLine(const std::vector<CaseResult>& records) {
  if (records.size() < 2) return "";
  std::vector<const CaseResult*> ran;
  for (const CaseResult& r : records)
    if (r.attempts > 0) ran.push_back(&r);
  if (ran.empty()) return "";
  const size_t shown = std::min(kSlowestShown, ran.size());
  std::partial_sort(
      ran.begin(), ran.begin() + std::ptrdiff_t(shown), ran.end(),
      [](const CaseResult* a, const CaseResult* b) { return a->totalElapsed > b->totalElapsed; });
  std::vector<std::string> parts;
  for (size_t i = 0; i < shown; ++i) {
    const auto rounded = std::chrono::round<std::chrono::milliseconds>(ran[i]->totalElapsed);
    parts.push_back(base::formatDuration(rounded) + " " + caseSelector(ran[i]->files.name));
  }
  return fmt::format("[SLOWEST] {}\n", fmt::join(parts, ", "));
}

}  // namespace vantrel::driver
