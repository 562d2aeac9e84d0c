// The score recorder: notes where score columns occur in a case's output so
// that the comparison can normalise them.
#pragma once

namespace vantrel::casescript {

class ScoreOutput;

}  // namespace vantrel::casescript
