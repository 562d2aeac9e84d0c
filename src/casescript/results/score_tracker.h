// The score tracker behind a case's output writer, and the normalisation of
// score columns that the comparison uses.
//
// When a suite compares score columns with a fixed number of decimals, the
// case's buffered writer empties itself into a `ScoreTracker`, which passes
// the bytes on to the output file, counts them, and keeps the score columns
// the renderer noted for each data line by the offset at which the line
// begins in the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "casescript/results/output_writer.h"
#include "casescript/results/score_output.h"

namespace vantrel::casescript {

class ScoreTracker final : public ScoreOutput, public OutputSink {
 public:
  // Borrows `dest`, the case output file's sink.
  explicit ScoreTracker(OutputSink& dest) : dest_(dest) {}

  // Passes `data` to the file and counts it (also on a failed write, whose
  // partial count the sink cannot tell: the whole chunk then counts, since
  // nothing after a failure is compared anyway).
  base::Status write(std::string_view data) override;

  int64_t written() const override { return written_; }
  void note(int64_t offset, const ScoreColumns& columns) override { rows_[offset] = columns; }

  // The score columns recorded for the line beginning at `offset`; empty
  // when none were recorded.
  const ScoreColumns& columnsAt(int64_t offset) const;

 private:
  OutputSink& dest_;
  int64_t written_ = 0;
  std::unordered_map<int64_t, ScoreColumns> rows_;
};

// A decimal number ("-?[0-9]+\.[0-9]+") cut after `decimals` fractional
// digits, never rounded; any other text unchanged.
std::string truncateScore(std::string_view text, int decimals);

// `line` with every "_score"-like JSON key's number truncated and, for each
// of `columns` that the tab-separated line has, that field truncated.
std::string normalizeScores(std::string_view line, const ScoreColumns& columns, int decimals);

}  // namespace vantrel::casescript
