// The error-name table: symbolic names of server errors.
//
// `--error ER_DUP_ENTRY` names an error by the name the MariaDB server
// publishes for its test tool, and `mysql_errname` shows the name of the
// error a statement got. The names are compiled into the program: the
// published table (storage-handler names 120 to 190 and server names from
// 1000 up; no client names) and, for what that table lacks, the names of
// MariaDB's own error header, so that scripts written for newer MariaDB
// releases can name their errors too. The published table wins every clash:
// a name that it lists keeps its smallest code there, and a code that it
// lists keeps its name there.
//
// The arrays are generated at build time (tools/error-names) and sorted, so
// each lookup is one binary search.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vantrel::casescript {

struct ErrorName {
  uint32_t code;
  std::string_view name;
};

struct ErrorNameTables {
  // One entry per accepted name, strictly ordered by name.
  std::span<const ErrorName> byName;
  // One entry per known code, strictly ordered by code.
  std::span<const ErrorName> byCode;
  // How many names and codes come from the published table, and how many
  // only MariaDB's header adds.
  size_t tableNames;
  size_t mariadbNames;
  size_t tableCodes;
  size_t mariadbCodes;
  // The names the published table lists under two codes where a MariaDB
  // server raises the error under the other one (ER_ACCOUNT_HAS_BEEN_LOCKED
  // is 3118 first, 4151 on MariaDB), strictly ordered by name.
  std::span<const ErrorName> mariadbByName;
};

// The compiled-in tables (generated source).
const ErrorNameTables& errorNameTables();

// Which server the names are resolved for: a name listed under two codes
// means the one the server raises.
enum class ServerFamily { kOther, kMariadb };

// The code of the error called `name` (exact; case matters), if known.
std::optional<uint32_t> errorCodeByName(std::string_view name,
                                        ServerFamily family = ServerFamily::kOther);

// The family of a server from the version its greeting announces
// ("10.11.6-MariaDB-0+deb12u1").
ServerFamily serverFamilyOf(std::string_view serverVersion);

// The name of error `code`, if known.
std::optional<std::string_view> errorNameByCode(uint32_t code);

}  // namespace vantrel::casescript
