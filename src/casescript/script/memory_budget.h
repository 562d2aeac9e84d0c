// The memory budget of one case: the most bytes a single text the script
// builds (a variable, an expansion, a rewritten output line) or a result a
// statement keeps may hold.
//
// Scripts can grow text without bound (`let $x= $x$x;` in a loop, chained
// substitutions whose pattern matches the empty string), and a statement can
// keep a whole result set in memory to lay it out or sort it. Without a bound
// one such case takes the whole process down with it; with it, the statement
// or command fails with an error naming the budget, its case fails, and the
// run goes on. The default is far above what real suites need.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "casescript/script/script_errors.h"

namespace vantrel::casescript {

inline constexpr size_t kDefaultMemoryBudget = size_t{256} << 20;

// The detail of an over-budget error; also a ScriptError, since the script
// asked for more than the case may hold.
struct OverBudget : ScriptError {
  using ScriptError::ScriptError;
};

// A script error: "<what> exceeds the case memory budget of <size>
// (memory-budget in vantrel.yaml)", the size in the largest binary unit that
// divides it ("256 MiB"), or in bytes.
base::Error overBudgetError(std::string_view what, size_t budget);

// The budget as text, as overBudgetError writes it.
std::string budgetText(size_t budget);

}  // namespace vantrel::casescript
