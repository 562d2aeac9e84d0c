/*
 * Translates error names to codes and back by binary search over the generated tables, so a table
 * out of order could hide entries it holds.
 */
#include "casescript/interpreter/error_names.h"

#include <algorithm>

namespace vantrel::casescript {

namespace {

std::optional<uint32_t> findName(std::span<const ErrorName> byName, std::string_view name) {
  auto it = std::lower_bound(byName.begin(), byName.end(), name,
                             [](const ErrorName& e, std::string_view n) { return e.name < n; });
  // The search stops at the first name not less than the wanted one, so an unknown name lands on a
  // neighbour or the end.
  if (it == byName.end() || it->name != name) return std::nullopt;
  return it->code;
}

}  // namespace

std::optional<uint32_t> errorCodeByName(std::string_view name, ServerFamily family) {
  if (family == ServerFamily::kMariadb) {
    // A miss here falls through to the general table; ER_ACCOUNT_HAS_BEEN_LOCKED gives 4151 here,
    // but 3118 for kOther.
    if (auto code = findName(errorNameTables().mariadbByName, name)) return code;
  }
  return findName(errorNameTables().byName, name);
}

ServerFamily serverFamilyOf(std::string_view serverVersion) {
  return serverVersion.find("MariaDB") != std::string_view::npos ? ServerFamily::kMariadb
                                                                 : ServerFamily::kOther;
}

std::optional<std::string_view> errorNameByCode(uint32_t code) {
  const auto& byCode = errorNameTables().byCode;
  auto it = std::lower_bound(byCode.begin(), byCode.end(), code,
                             [](const ErrorName& e, uint32_t c) { return e.code < c; });
  if (it == byCode.end() || it->code != code) return std::nullopt;
  return it->name;
}

}  // namespace vantrel::casescript
