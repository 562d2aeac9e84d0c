/*
 * Turns a case's status and name into the text that people read, escaping the name for display.
 */
#include "driver/report/case_result.h"

#include <fmt/format.h>

#include "driver/text/visible_text.h"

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
  // Reached only by a value outside the enumerators, since every named status returns above.
  return "NOT RUN";
}

std::string caseLabel(const CaseResult& record) {
  std::string label = visibleName(record.files.name);
  if (record.runs > 1) label += fmt::format(" run={}/{}", record.run, record.runs);
  return label;
}

}  // namespace vantrel::driver
