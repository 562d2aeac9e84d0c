/*
 * Charges held memory against a case's budget and words the error for exceeding it. A BudgetShare
 * stands for the bytes of one holder; resize checks growth before charging it, while force charges
 * without a check. readFileWithinBudget checks the file size, reads with the remaining budget as
 * limit and returns the text together with its share.
 */
#include "casescript/script/memory_budget.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <memory>
#include <utility>

#include "base/file_read.h"
#include "casescript/script/script_errors.h"

namespace vantrel::casescript {

std::string budgetText(size_t budget) {
  static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  // Zero divides evenly at every step and would otherwise come out as "0 TiB".
  if (budget == 0) return "0 bytes";
  std::string_view unit = "bytes";
  size_t value = budget;
  for (std::string_view next : kUnits) {
    // Stops at the largest unit that is still exact, so 1572864 gives "1536 KiB" and 1000 stays in
    // bytes.
    if (value % 1024 != 0) break;
    value /= 1024;
    unit = next;
  }
  return fmt::format("{} {}", value, unit);
}

base::Error overBudgetError(std::string_view what, size_t budget) {
  std::string text =
      fmt::format("{} exceeds the case memory budget of {} (memory-budget in vantrel.yaml)", what,
                  budgetText(budget));
  auto detail = std::make_shared<OverBudget>(text);
  return base::Error(base::ErrorKind::kScript, std::move(text), std::move(detail));
}

BudgetShare::BudgetShare(BudgetShare&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
  if (this != &other) {
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

base::Status BudgetShare::resize(size_t bytes, std::string_view what) {
  // Only the increase is checked: going from 100 to 150 bytes asks for 50, and shrinking cannot
  // fail here.
  if (budget_ != nullptr && bytes > bytes_) VT_TRY(budget_->check(bytes - bytes_, what));
  force(bytes);
  return base::ok();
}

void BudgetShare::force(size_t bytes) {
  if (budget_ != nullptr) budget_->used_ = budget_->used_ - bytes_ + bytes;
  bytes_ = bytes;
}

base::Result<HeldText> readFileWithinBudget(MemoryBudget& budget, const std::string& path,
                                            std::string_view what) {
  // The size is known before anything is read; a file that grows while it
  // is read stops at the budget all the same.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    VT_TRY(budget.check(static_cast<size_t>(st.st_size), what));
  const size_t remaining = budget.remaining();
  base::Result<std::string> text = base::readRegularFile(path, remaining);
  if (!text) {
    // The read may have failed because of the limit, so the size is taken again to tell that case
    // from other errors.
    if (::stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) > remaining)
      return budget.exceeded(what);
    return text.error();
  }
  HeldText held{std::move(text).value(), BudgetShare(&budget)};
  // Capacity is charged, not length, since that is what the string occupies.
  held.share.force(held.text.capacity());
  return held;
}

}  // namespace vantrel::casescript
