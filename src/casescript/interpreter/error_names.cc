#include "casescript/interpreter/error_names.h"

#include <algorithm>

namespace vantrel::casescript {

std::optional<uint32_t> errorCodeByName(std::string_view name) {
  const auto& byName = errorNameTables().byName;
  auto it = std::lower_bound(byName.begin(), byName.end(), name,
                             [](const ErrorName& e, std::string_view n) { return e.name < n; });
  if (it == byName.end() || it->name != name) return std::nullopt;
  return it->code;
}

std::optional<std::string_view> errorNameByCode(uint32_t code) {
  const auto& byCode = errorNameTables().byCode;
  auto it = std::lower_bound(byCode.begin(), byCode.end(), code,
                             [](const ErrorName& e, uint32_t c) { return e.code < c; });
  if (it == byCode.end() || it->code != code) return std::nullopt;
  return it->name;
}

}  // namespace vantrel::casescript
