// The memory budget of one case: the most bytes everything the case's script
// holds at once may take. Variables, the rows a statement keeps to lay out,
// sort or hold its result, rewritten text and the files a command reads all
// draw on the same budget, so a case cannot get past it by spreading what it
// builds over many values, and a run with N workers holds at most about N
// budgets.
//
// Scripts can grow text without bound (`let $x= $x$x;` in a loop, chained
// substitutions whose pattern matches the empty string), and a statement can
// keep a whole result set in memory. Without a bound one such case takes the
// whole process down with it; with it, the statement or command fails with
// an error naming what it was doing and the budget, its case fails, and the
// run goes on. The default is far above what real suites need.
//
// What a case keeps (a variable's value) holds a share of the budget for as
// long as it lives (`BudgetShare`); working memory that lives for one step
// (an expansion, a rewritten line) is checked against what is left
// (`MemoryBudget::check`) and, where it is kept for a while, taken as a share
// too. One `MemoryBudget` belongs to one case run, which lends it to what
// allocates; it is used by the case's own task only.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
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

class MemoryBudget {
 public:
  explicit MemoryBudget(size_t limit = kDefaultMemoryBudget) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  size_t limit() const { return limit_; }
  void setLimit(size_t limit) { limit_ = limit; }
  // The bytes the case's shares hold now.
  size_t used() const { return used_; }
  // The bytes that can still be taken.
  size_t remaining() const { return used_ >= limit_ ? 0 : limit_ - used_; }

  // Fails with the over-budget error for `what` unless `bytes` more fit
  // beside what is held. Takes nothing: for working memory of one step.
  base::Status check(size_t bytes, std::string_view what) const {
    if (bytes <= remaining()) return base::ok();
    return overBudgetError(what, limit_);
  }
  // The over-budget error for `what`.
  base::Error exceeded(std::string_view what) const { return overBudgetError(what, limit_); }

 private:
  friend class BudgetShare;
  size_t limit_;
  size_t used_ = 0;
};

// The part of a budget one kept object holds: its size follows what the
// object holds, and it is given back when the share ends. A share without a
// budget holds nothing and never fails.
class BudgetShare {
 public:
  BudgetShare() = default;
  explicit BudgetShare(MemoryBudget* budget) : budget_(budget) {}
  BudgetShare(BudgetShare&& other) noexcept;
  BudgetShare& operator=(BudgetShare&& other) noexcept;
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare() { release(); }

  size_t bytes() const { return bytes_; }
  // Holds `bytes` from now on: a larger size takes the difference, or fails
  // with the over-budget error for `what` and holds what it held; a smaller
  // one gives the difference back.
  base::Status resize(size_t bytes, std::string_view what);
  // Holds `bytes` whether or not they fit: for the few bytes of values the
  // interpreter sets itself, which must not fail.
  void force(size_t bytes);
  // Gives everything back.
  void release() { force(0); }

 private:
  MemoryBudget* budget_ = nullptr;
  size_t bytes_ = 0;
};

// A file's contents read into memory, with the share of the budget they
// hold until they are dropped.
struct HeldText {
  std::string text;
  BudgetShare share;
};

// The whole regular file at `path`, read only when it fits in what is left
// of `budget`. Errors: the over-budget error for `what`; those of
// base::readRegularFile.
base::Result<HeldText> readFileWithinBudget(MemoryBudget& budget, const std::string& path,
                                            std::string_view what);

}  // namespace vantrel::casescript
