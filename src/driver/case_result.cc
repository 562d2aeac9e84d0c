/*
 * Maps a case's status to its display word; a value outside the listed enumerators falls past the
 * switch to "NOT RUN".
 */
#include "driver/case_result.h"

namespace vantrel::driver {

std::string_view statusWord(CaseStatus status) {
  switch (status) {
    case CaseStatus::kNotRun:
      return "NOT RUN";
    case CaseStatus::kInterrupted:
      return "INTERRUPTED";
    case CaseStatus::kPass:
      return "PASS";
    case CaseStatus::kSkip:
      return "SKIP";
    case CaseStatus::kFail:
      return "FAIL";
  }
  return "NOT RUN";
}

}  // namespace vantrel::driver
