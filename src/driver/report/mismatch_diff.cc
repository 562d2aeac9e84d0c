/*
 * Turns a result mismatch into text to show and, where possible, a diff file. Only the differing
 * window of the two files is diffed; without a window the result comes from resultDiff and nothing
 * is written.
 */
#include "driver/report/mismatch_diff.h"

#include "driver/files/atomic_file.h"
#include "driver/report/result_diff.h"
#include "driver/text/diff_window.h"
#include "driver/text/line_diff.h"

namespace vantrel::driver {
namespace {

std::string diffPathOf(const std::string& rejectPath) {
  constexpr std::string_view kSuffix = ".reject";
  std::string base = rejectPath;
  // The size test keeps the subtraction from wrapping. x.reject gives x.diff, the name
  // removeOldReject deletes later; a path without the suffix just gains ".diff".
  if (base.size() >= kSuffix.size() &&
      base.compare(base.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    base.resize(base.size() - kSuffix.size());
  return base + ".diff";
}

}  // namespace

base::Result<MismatchDiff> writeMismatchDiff(const casescript::ResultMismatch& mismatch,
                                             const std::string& rejectPath) {
  auto window = differingWindow(mismatch.expectedFile, rejectPath, kContextLines);
  MismatchDiff out;
  if (!window) {
    out.shown = resultDiff(mismatch, rejectPath, false);
    out.colored = resultDiff(mismatch, rejectPath, true);
    return out;
  }
  out.path = diffPathOf(rejectPath);
  // Needs out.path already set, and the window's first line to place the excerpt within the whole
  // file.
  UnifiedDiff diff = unifiedResultDiff(window->oldText, window->newText, mismatch.expectedFile,
                                       rejectPath, out.path, window->firstLine);
  VT_TRY(writeFileAtomically(out.path, diff.file, ".diff-", 0600));
  out.shown = std::move(diff.shown);
  out.colored = std::move(diff.colored);
  return out;
}

}  // namespace vantrel::driver
