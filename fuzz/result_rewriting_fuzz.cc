// Arbitrary argument texts for replace_result, replace_column and
// replace_regex, and an arbitrary output text rewritten with the resulting
// format.
//
// The input is cut at NUL bytes: the replace_result, replace_column and
// replace_regex arguments, then the output text (which may hold NULs). The
// first byte, taken off before, picks the rounding precision (0 to 16, or none).
//
// Invariants checked besides "no crash, no hang":
// - a failing command leaves its pending field as it was, and fails with a
//   script error;
// - the replacer gives what trying every pair at every position in order gives;
// - `rewrite` and `replace` agree, and `rewrite` fails only with a script
//   error of a substitution that the engine gave up on;
// - without a precision, rounding changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "casescript/results/result_format.h"
#include "casescript/results/result_rewriting.h"
#include "casescript/script/memory_budget.h"

using namespace vantrel;
using namespace vantrel::casescript;

namespace {

std::string_view cutAtNul(std::string_view& rest) {
  size_t end = rest.find('\0');
  std::string_view part = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return part;
}

void check(bool ok) {
  if (!ok) std::abort();
}

std::string naiveReplace(const std::vector<TextReplacer::Pair>& pairs, std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const TextReplacer::Pair* hit = nullptr;
    for (const auto& p : pairs) {
      if (text.substr(i).starts_with(p.from)) {
        hit = &p;
        break;
      }
    }
    if (hit == nullptr) {
      out += text[i++];
    } else {
      out += hit->to;
      i += hit->from.size();
    }
  }
  return out;
}

// "$v" holds spaces and a quote, so expanded tokens differ from split ones.
std::string expandForFuzz(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i).starts_with("$v")) {
      out += "a 'b";
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view resultArgs = cutAtNul(rest);
  const std::string_view columnArgs = cutAtNul(rest);
  const std::string_view regexArgs = cutAtNul(rest);
  const std::string_view output = rest;
  const ExpandVariables expand = expandForFuzz;

  // A small budget: a chain of substitutions that multiplies the text must
  // fail at it quickly here, as it does in a case at the case's budget.
  MemoryBudget budget(size_t{1} << 20);
  ResultFormat format;
  format.budget = &budget;
  if (data[0] % 18 < 17) format.digits = data[0] % 18;
  check(ResultFormat{}.roundNumbers(output) == output);

  auto replacerBefore =
      std::make_shared<const TextReplacer>(std::vector<TextReplacer::Pair>{{"x", "y"}});
  format.replacer = replacerBefore;
  if (auto status = setResultReplacements(format, resultArgs, expand); !status) {
    check(status.error().has(base::ErrorKind::kScript));
    check(format.replacer == replacerBefore);
  } else {
    check(format.replacer != nullptr);
    check(format.replacer->replace(output) == naiveReplace(format.replacer->pairs(), output));
  }

  format.columns[0] = "before";
  if (auto status = setColumnReplacements(format, columnArgs, expand); !status) {
    check(status.error().has(base::ErrorKind::kScript));
    check(format.columns.size() == 1 && format.columns[0] == "before");
  }

  check(setRegexSubstitutions(format, "/before/after/", expand).has_value());
  if (auto status = setRegexSubstitutions(format, regexArgs, expand); !status) {
    check(status.error().has(base::ErrorKind::kScript));
    check(format.regex.size() == 1 && format.regex[0].pattern->source() == "before");
  }

  auto rewritten = format.rewrite(output);
  std::string replaced = format.replace(output);
  if (rewritten) {
    check(*rewritten == replaced);
    check(!format.firstFailure());
  } else {
    check(rewritten.error().has(base::ErrorKind::kScript));
    // The engine gave up, or the text outgrew the budget.
    const std::string_view text = rewritten.error().text();
    check(text.starts_with("replace_regex: matching pattern ") ||
          (text.starts_with("replace_regex: the text rewritten by pattern ") &&
           rewritten.error().find<OverBudget>() != nullptr));
    check(format.firstFailure().has_value());
  }
  return 0;
}
