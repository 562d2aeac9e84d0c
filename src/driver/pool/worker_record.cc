// Record mode: an attempt's output becoming the case's result.
#include "driver/pool/worker.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/paths.h"
#include "base/temp_dirs.h"
#include "base/text.h"
#include "casescript/script/script_errors.h"
#include "casescript/session/session.h"
#include "driver/config/case_options.h"
#include "driver/config/server_address.h"
#include "driver/config/server_options.h"
#include "driver/config/suite_config.h"
#include "driver/files/atomic_file.h"
#include "driver/files/background_remover.h"
#include "driver/files/worker_area.h"
#include "driver/pool/kept_instance.h"
#include "driver/report/case_result.h"
#include "driver/report/junit_report.h"
#include "driver/report/left_behind.h"
#include "driver/report/mismatch_diff.h"
#include "driver/report/reject_files.h"
#include "driver/report/rerun_state.h"
#include "driver/report/result_diff.h"
#include "driver/report/run_summary.h"
#include "driver/text/visible_text.h"
#include "instance/instance.h"

namespace vantrel::driver {

// Turns the output of a record-mode attempt into the stored result of its case. recordResult first
// checks that the server still answers, then writes the result only when the output differed or no
// result existed, and removes a differing output file before it reports. writeResult and
// removeOutput do the file work and hand back errors. A failed write alone fails the case and
// still gives a verdict, while a failed removal is returned as an error in place of one.
base::Result<Worker::Verdict> Worker::recordResult(CaseResult& record, const std::string& label,
                                                   bool differed, bool resultMissing) {
  // A server that went down during the case (a crash on its last statement
  // shows in no reply) makes the output suspect: it is not recorded, and
  // the case fails like any other lost server.
  if (base::Status alive = serverAnswers(); !alive) {
    if (differed) VT_TRY(removeOutput());
    // Cancellation is tested before the status is set, so an interrupted run returns its own error
    // here and the case does not get a FAIL.
    if (s_.ctx.done()) return *s_.ctx.err();
    record.status = CaseStatus::kFail;
    const base::Error& err = alive.error();
    return failed(record, 1, label, base::wrapf(err, "server check after the case: {}", err));
  }
  const std::string& result = record.files.result;
  base::Status written = base::ok();
  // An output equal to an existing result skips the write, and that file is not touched. A missing
  // result without a difference is created as an empty file.
  if (differed || resultMissing) written = writeResult(result, differed);
  if (differed) {
    // The output file stays after a difference; the next case needs its name.
    if (base::Status removed = removeOutput(); !removed)
      return written ? removed.error() : *base::joinErrors({written.error(), removed.error()});
  }
  if (!written) {
    record.status = CaseStatus::kFail;
    const std::string message = "record result: " + visibleText(written.error().text());
    record.failure = AttemptFailure::plain("error", message);
    report(record, statusWord(CaseStatus::kFail), message, true,
           fmt::format("[FAIL] {} {}\n", label, message));
    return Verdict::kDone;
  }
  record.status = CaseStatus::kPass;
  if (differed || resultMissing) {
    record.recording = Recording::kWritten;
    report(record, kRecorded, result, true, fmt::format("[RECORDED] {} {}\n", label, result));
  } else {
    record.recording = Recording::kUnchanged;
    report(record, statusWord(CaseStatus::kPass), "", true, fmt::format("[PASS] {}\n", label));
  }
  return Verdict::kDone;
}

base::Status Worker::removeOutput() {
  // ENOENT counts as success, because all that matters is that no file is left under that name.
  if (::unlink(outputPath_.c_str()) != 0 && errno != ENOENT)
    return base::systemError("remove " + outputPath_, errno);
  return base::ok();
}

base::Status Worker::writeResult(const std::string& result, bool fromOutput) {
  VT_TRY(makeDirs(base::dirName(result), 0755));
  mode_t mode = 0644;
  struct stat st;
  // A replaced result keeps its permission bits: the mask drops the file type, so 0100640 gives
  // 0640. When stat fails, as for a new result, 0644 stays.
  if (::stat(result.c_str(), &st) == 0) mode = st.st_mode & 07777;
  if (fromOutput) return copyFileAtomically(outputPath_, result, ".result-", mode);
  return writeFileAtomically(result, "", ".result-", mode);
}

}  // namespace vantrel::driver
