// The score tracker: notes where score columns occur in a case's output so
// that the comparison can normalise them.
//
// Score columns are the result columns named "_score", "_keyword_score" or
// "_semantic_score". Their values may differ in the last decimals from one
// run to the next, so the comparison of a case's output looks them up by the
// byte offset at which their data line begins in the output file and compares
// them with the suite's score precision only.
//
// The renderer only records; this interface is what it needs. The tracker
// sits between the interpreter's buffered output writer and the case output
// file, so the offset of a line about to be written through that writer is
// `written()` plus the bytes still waiting in the writer's buffer.
#pragma once

#include <cstdint>
#include <vector>

namespace vantrel::casescript {

// The indexes (from 0, in column order) of the score columns of one line.
using ScoreColumns = std::vector<int>;

class ScoreOutput {
 public:
  virtual ~ScoreOutput() = default;

  // Bytes that have reached the case output file so far.
  virtual int64_t written() const = 0;
  // Records that the data line beginning at byte `offset` of the output file
  // has the score columns `columns` (never empty). A later record for the
  // same offset replaces the earlier one.
  virtual void note(int64_t offset, const ScoreColumns& columns) = 0;
};

}  // namespace vantrel::casescript
