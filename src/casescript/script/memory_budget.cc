#include "casescript/script/memory_budget.h"

#include <fmt/format.h>

#include <memory>

#include "casescript/script/script_errors.h"

namespace vantrel::casescript {

std::string budgetText(size_t budget) {
  static constexpr std::string_view kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (budget == 0) return "0 bytes";
  std::string_view unit = "bytes";
  size_t value = budget;
  for (std::string_view next : kUnits) {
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

}  // namespace vantrel::casescript
