#include "casescript/expected_errors.h"

#include "casescript/result_format.h"
#include "casescript/script_errors.h"

namespace vantrel::casescript {

// Only the case without expectations is decided here: the `error` command
// that sets a list is not wired yet, so a non-empty list means a caller set
// one by hand, and it is refused rather than matched loosely. Without a list
// the outcome passes through unchanged, which is what the full check does
// for it apart from recording it in the mysql_errno variables and the
// abort-on-error switch, both of which need server errors to matter.
base::Status checkError(Interpreter&, const ErrorList& expected,
                        const std::optional<base::Error>& outcome, const ResultFormat&) {
  if (!expected.empty()) return scriptError("expected errors are not supported yet");
  if (outcome) return *outcome;
  return base::ok();
}

}  // namespace vantrel::casescript
