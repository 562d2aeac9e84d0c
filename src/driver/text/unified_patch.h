// Applying a unified diff ("--- a", "+++ b", "@@ -l,n +l,n @@" hunks) to a
// text, as the variant results of a case are kept: the case's result and the
// diff that turns it into what one combination expects.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vantrel::driver {

// `original` with every hunk of `patch` applied in order. A hunk whose kept
// and removed lines are not found at its line is looked for nearby, the
// nearest place first, after the previous hunk; lines are compared without
// their line feed. "\ No newline at end of file" is honoured for the new
// text. Errors: "hunk %d (line %d) does not apply", "line %d: malformed
// hunk header %q", "line %d: unexpected %q in a hunk".
base::Result<std::string> applyUnifiedPatch(std::string_view original, std::string_view patch);

}  // namespace vantrel::driver
