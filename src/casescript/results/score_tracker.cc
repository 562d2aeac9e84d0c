/*
 * Counts the bytes passed on to the output file and cuts score numbers to a fixed number of
 * decimals. The columns noted by line offset are looked up with columnsAt and are what
 * normalizeScores expects, which first shortens the numbers of score keys and then the listed
 * tab-separated fields.
 */
#include "casescript/results/score_tracker.h"

#include <re2/re2.h>

namespace vantrel::casescript {
namespace {

const RE2& scoreFieldPattern() {
  static const RE2 pattern(
      R"re(("(?:_score|_keyword_score|_semantic_score)"[ \t]*:[ \t]*)(-?[0-9]+\.[0-9]+))re");
  return pattern;
}

const RE2& decimalPattern() {
  static const RE2 pattern(R"(^-?[0-9]+\.[0-9]+$)");
  return pattern;
}

// Step 1 of the normalisation: the numbers of score keys in JSON-like text.
std::string truncateScoreFields(std::string_view line, int decimals) {
  std::string out;
  re2::StringPiece input(line.data(), line.size());
  re2::StringPiece key, number;
  const char* copied = line.data();
  // Each match moves input forward, and copied marks the end of the last number, so the text
  // between numbers is carried over unchanged.
  while (RE2::FindAndConsume(&input, scoreFieldPattern(), &key, &number)) {
    out.append(copied, number.data());
    out += truncateScore(std::string_view(number.data(), number.size()), decimals);
    copied = number.data() + number.size();
  }
  out.append(copied, line.data() + line.size());
  return out;
}

}  // namespace

base::Status ScoreTracker::write(std::string_view data) {
  base::Status st = dest_.write(data);
  written_ += int64_t(data.size());
  return st;
}

const ScoreColumns& ScoreTracker::columnsAt(int64_t offset) const {
  // A reference is returned, so the empty answer needs an object that outlives the call.
  static const ScoreColumns kNone;
  auto it = rows_.find(offset);
  return it == rows_.end() ? kNone : it->second;
}

std::string truncateScore(std::string_view text, int decimals) {
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), decimalPattern()))
    return std::string(text);
  // For 1.23456 and 3 decimals the cut is at 5, giving 1.234; with 0 decimals the point stays,
  // giving "1.".
  size_t cut = text.find('.') + 1 + size_t(decimals);
  if (cut >= text.size()) return std::string(text);
  return std::string(text.substr(0, cut));
}

std::string normalizeScores(std::string_view line, const ScoreColumns& columns, int decimals) {
  std::string fielded = truncateScoreFields(line, decimals);
  if (columns.empty()) return fielded;

  // The line end is set aside because a last field such as 0.987 followed by a newline would not
  // match as a decimal number.
  size_t end = fielded.size();
  while (end > 0 && (fielded[end - 1] == '\r' || fielded[end - 1] == '\n')) --end;
  std::string lineEnd = fielded.substr(end);
  std::vector<std::string> fields;
  std::string_view rest = std::string_view(fielded).substr(0, end);
  for (;;) {
    size_t tab = rest.find('\t');
    fields.emplace_back(rest.substr(0, tab));
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  for (int c : columns)
    if (c >= 0 && size_t(c) < fields.size())
      fields[size_t(c)] = truncateScore(fields[size_t(c)], decimals);
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += '\t';
    out += fields[i];
  }
  return out + lineEnd;
}

}  // namespace vantrel::casescript
