#include "casescript/interpreter/expected_errors.h"

#include <fmt/format.h>

#include <charconv>

#include "base/text.h"
#include "casescript/interpreter/error_names.h"
#include "casescript/interpreter/interpreter.h"
#include "casescript/interpreter/variables.h"
#include "casescript/script/script_errors.h"
#include "casescript/session/session.h"
#include "mysql/server_error.h"

namespace vantrel::casescript {
namespace {

constexpr std::string_view kSuccessState = "00000";

bool isAsciiUpperOrDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// "S" followed by exactly five of 0-9 and A-Z.
std::optional<std::string> sqlStateEntry(std::string_view part) {
  if (part.size() != 6 || part[0] != 'S') return std::nullopt;
  std::string_view state = part.substr(1);
  for (char c : state)
    if (!isAsciiUpperOrDigit(c)) return std::nullopt;
  return std::string(state);
}

// An unsigned decimal number of 32 bits: digits only, no sign.
std::optional<uint32_t> decimalCode(std::string_view part) {
  uint32_t code = 0;
  const char* end = part.data() + part.size();
  auto [ptr, ec] = std::from_chars(part.data(), end, code);
  if (part.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return code;
}

base::Result<ExpectedError> parseEntry(std::string_view part, ServerFamily family) {
  if (auto state = sqlStateEntry(part)) return ExpectedError{0, std::move(*state)};
  if (auto code = errorCodeByName(part, family)) return ExpectedError{*code, ""};
  if (auto code = decimalCode(part)) return ExpectedError{*code, ""};
  return scriptErrorf("invalid error code, name or SQLSTATE {}", base::quote(part));
}

bool expectsSuccess(const ExpectedError& e) {
  return (e.code == 0 && e.state.empty()) || e.state == kSuccessState;
}

bool matches(const ExpectedError& e, const mysql::ServerError& err) {
  if (!e.state.empty()) return e.state == err.sqlState;
  return e.code == err.code;
}

void recordOutcome(VariableStore& vars, const mysql::ServerError* err) {
  if (!err) {
    vars.put("mysql_errno", "0");
    vars.put("mysql_errname", "");
    vars.put("mysql_sqlstate", std::string(kSuccessState));
    return;
  }
  vars.put("mysql_errno", std::to_string(err->code));
  vars.put("mysql_errname", std::string(errorNameByCode(err->code).value_or("<Unknown>")));
  vars.put("mysql_sqlstate", err->sqlState);
}

// The line that expected results show for a server error: the "ERROR" line
// when the error was not expected or was the only one expected, "Got one of
// the listed errors" for a match among several, and nothing for a match among
// several that also allow success (the empty text). The "ERROR" line goes
// through the statement's rewriting, which can fail (a substitution beyond
// the pattern engine's limits); that failure is the step's, not lost.
base::Result<std::string> errorLine(const ErrorList& expected, bool matched,
                                    const mysql::ServerError& err, const ResultFormat& format) {
  if (!matched || expected.size() == 1) {
    VT_ASSIGN(std::string line,
              format.rewrite(fmt::format("ERROR {}: {}", err.sqlState, err.message)));
    return line + "\n";
  }
  const ExpectedError& first = expected.front();
  if (first.code == 0 && first.state.empty()) return std::string();
  return std::string("Got one of the listed errors\n");
}

// The server error as the client renders it, without the context that
// handlers may have wrapped around it. The message quotes it; the whole
// outcome stays wrapped, so nothing of its chain is lost.
base::Error serverErrorValue(const base::Error& outcome) {
  return outcome.findKind(base::ErrorKind::kServer).value_or(outcome);
}

base::Status checkServerError(const ErrorList& expected, const base::Error& outcome,
                              const mysql::ServerError& err, const ErrorCheckScope& scope) {
  if (expected.empty() && !scope.continueOnError) return outcome;

  bool matched = false;
  for (const ExpectedError& e : expected) {
    if (matches(e, err)) {
      matched = true;
      break;
    }
  }

  base::Status written;
  if (scope.resultLog) {
    base::Result<std::string> line = errorLine(expected, matched, err, scope.format);
    written = line ? scope.out.write(*line) : base::Status(line.error());
  }

  std::optional<base::Error> verdict;
  if (!expected.empty() && !matched) {
    verdict = base::wrapf(outcome, "expected MySQL error {}: {}", errorListText(expected),
                          serverErrorValue(outcome));
  }
  return base::Status(base::joinErrors({verdict, written.optionalError()}));
}

}  // namespace

std::string errorListText(const ErrorList& list) {
  std::string text;
  for (const ExpectedError& e : list) {
    if (!text.empty()) text += ',';
    text += e.state.empty() ? std::to_string(e.code) : "S" + e.state;
  }
  return text;
}

base::Result<ErrorList> parseErrorList(std::string_view text, ServerFamily family) {
  text = base::trimSpace(text);
  if (!text.empty() && text.back() == ',') text.remove_suffix(1);
  ErrorList list;
  for (const std::string& part : base::split(text, ',')) {
    std::vector<std::string_view> entries = base::splitFields(part);
    if (entries.empty()) entries.push_back({});  // an empty part is a bad entry
    for (std::string_view e : entries) {
      VT_ASSIGN(ExpectedError entry, parseEntry(e, family));
      list.push_back(std::move(entry));
    }
  }
  return list;
}

base::Result<ErrorList> expectedErrors(const Interpreter& in, std::string_view argument) {
  // A name that two servers number differently means the number of the
  // server the case runs on.
  const Session* current = in.sessions.current();
  const ServerFamily family =
      current ? serverFamilyOf(current->conn->serverVersion()) : ServerFamily::kOther;
  return parseErrorList(expand(in, argument.substr(0, argument.find('#'))), family);
}

base::Status checkError(const ErrorList& expected, const std::optional<base::Error>& outcome,
                        const ErrorCheckScope& scope) {
  const mysql::ServerError* err = outcome ? mysql::asServerError(*outcome) : nullptr;
  if (outcome && !err) return *outcome;
  recordOutcome(scope.vars, err);
  if (err) return checkServerError(expected, *outcome, *err, scope);

  if (expected.empty()) return base::ok();
  for (const ExpectedError& e : expected)
    if (expectsSuccess(e)) return base::ok();
  return base::errorf("expected MySQL error {}, statement succeeded", errorListText(expected));
}

base::Status checkError(Interpreter& in, const ErrorList& expected,
                        const std::optional<base::Error>& outcome, const ResultFormat& format) {
  return checkError(expected, outcome,
                    ErrorCheckScope{.vars = in.vars,
                                    .out = in.out,
                                    .format = format,
                                    .resultLog = in.log.resultLog,
                                    .continueOnError = in.log.continueOnError});
}

}  // namespace vantrel::casescript
