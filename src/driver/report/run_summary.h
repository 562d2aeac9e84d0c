// The closing lines of a case run that tell what to do next: the failed
// cases as selectors to paste, the command that reruns them, the cases that
// passed only on a retry, and the slowest cases.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "driver/config/repeat_plan.h"
#include "driver/report/case_result.h"
#include "driver/text/shell_word.h"

namespace vantrel::driver {

// Slowest cases listed at the end of a run of more than one case.
inline constexpr size_t kSlowestShown = 5;

// The selector that names exactly the case `name`: the name with the
// pattern characters *, ?, [ and \ escaped by a backslash, as a shell word;
// a combination ("s.x 'a,b'") follows a comma ("s.x,a,b").
std::string caseSelector(std::string_view name);

// Each name once, in the order of first appearance (repeated runs of a case
// are one entry).
std::vector<std::string> distinctNames(const std::vector<CaseResult>& records, CaseStatus status);

// "FAILS: <selector> <selector> ...\n" for the failed cases (empty without).
std::string failsLine(const std::vector<std::string>& failed);

// "rerun with: <command> -- <selectors>\n": `command` (the program and its
// options, already shell words) followed by the selectors of the failed
// cases. Empty without failed cases or without a command.
std::string rerunLine(const std::string& command, const std::vector<std::string>& failed);

// "PASSED AFTER RETRY: <selector> ...\n" for cases that passed on a later
// attempt (empty without).
std::string passedAfterRetryLine(const std::vector<CaseResult>& records);

// Reasons longer than this are cut in the FLAKY lines.
inline constexpr size_t kFlakyReasonBytes = 200;

// "FLAKY: <selector> (attempt 1: <reason>)\n" for every case that passed on a
// later attempt, with the short reason of its first failure (its first line,
// cut to kFlakyReasonBytes): a case that fails at times, or one that failed
// because of what an earlier case left behind.
std::string flakyLines(const std::vector<CaseResult>& records);

// "LEFT BEHIND: <selector> ...\n" for the cases whose state check found
// something, whatever their verdict (empty without).
std::string leftBehindLine(const std::vector<CaseResult>& records);

// "[SLOWEST] <duration> <name>, ...\n": the kSlowestShown cases that took
// longest over all their attempts (empty for a run of one case). A case that
// runs more than once is named with its run: "<name> (run 2/3)".
std::string slowestLine(const std::vector<CaseResult>& records);

// --durations: "[DURATIONS] slowest N of M case runs:" and one line per run
// ("  <duration>  <name>[ (run r/n)][ (k attempts)]"), the `limit` slowest
// (every run for 0), longest first; empty when no case ran.
std::string durationsLines(const std::vector<CaseResult>& records, size_t limit);

// The runs that decide a --repeat until-pass/until-fail run, from the records
// of every run (run after run, `cases` records each): the runs never needed
// go, and with until-pass so do the failed runs of a case that passed on a
// later run. Any other plan keeps every record.
std::vector<CaseResult> decidingRuns(const std::vector<CaseResult>& records, size_t cases,
                                     const RepeatPlan& plan);

// With --repeat until-pass/until-fail: one "[REPEAT]" line per case whose
// runs are worth a look (until-pass: passed only on a later run, or never;
// until-fail: failed on some run), then the count of each outcome. Empty for
// any other plan.
std::string repeatLines(const std::vector<CaseResult>& records, size_t cases,
                        const RepeatPlan& plan);

}  // namespace vantrel::driver
