// Expected errors: what the `error` command announces for the next step.
//
// An `ErrorList` names the server errors (by code, symbolic name or SQLSTATE)
// that the next command or statement must produce; "0" expects success.
// `checkError` compares a step's outcome with the list the step took: it
// records the outcome in the variables mysql_errno, mysql_errname and
// mysql_sqlstate, writes the "ERROR" line (or "Got one of the listed errors")
// that expected results show, and decides whether the case goes on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "casescript/interpreter/error_names.h"
#include "casescript/interpreter/variable_store.h"
#include "casescript/results/output_writer.h"
#include "casescript/results/result_format.h"

namespace vantrel::casescript {

struct Interpreter;

// One expected outcome: matched by `state` when it is set, else by `code`
// (0 stands for success).
struct ExpectedError {
  uint32_t code = 0;
  std::string state;  // five-character SQLSTATE, or empty

  bool operator==(const ExpectedError&) const = default;
};

using ErrorList = std::vector<ExpectedError>;

// The list as messages show it: the entries joined with ",", each as "S"
// followed by its state or as its code in decimal ("1062,S42S02"). A name
// given in the script appears as its number.
std::string errorListText(const ErrorList& list);

// Parses the argument of `error` after comment removal and variable
// expansion: trimmed, one trailing "," dropped, then split at every "," and
// at white space ("1062 1064" lists two). Each entry is an SQLSTATE ("S"
// and five of 0-9 A-Z), an error name (exact case; resolved for `family`),
// or an unsigned 32-bit decimal code. Error (script error): "invalid error
// code, name or SQLSTATE %q" naming the first bad entry; an empty argument
// and an empty part between commas are bad entries too.
base::Result<ErrorList> parseErrorList(std::string_view text,
                                       ServerFamily family = ServerFamily::kOther);

// The `error` command's argument as the script wrote it: cut at the first
// "#", variables expanded through `in`, then parsed by `parseErrorList`.
base::Result<ErrorList> expectedErrors(const Interpreter& in, std::string_view argument);

// What `checkError` reads and changes of the running case. The references
// must outlive the call.
struct ErrorCheckScope {
  // The script variables (lower-case names); receives mysql_errno,
  // mysql_errname and mysql_sqlstate.
  VariableStore& vars;
  // Where the "ERROR" line and "Got one of the listed errors" go.
  OutputWriter& out;
  // The one-shot format pending when the step began; rewrites the "ERROR"
  // line.
  const ResultFormat& format;
  // The result-log switch: without it nothing is written.
  bool resultLog = true;
  // Abort-on-error is off: an unexpected server error is logged and the case
  // goes on.
  bool continueOnError = false;
};

// Compares a step's outcome (nullopt on success) with the expected list the
// step took, and returns what the step reports:
// - an error that carries no server error comes back unchanged, and nothing
//   is recorded or written;
// - a server error is recorded in the variables; with an empty list and
//   abort-on-error on it is returned as it is, with nothing written;
//   otherwise (when the result log is on) the "ERROR <state>: <message>"
//   line is written, or "Got one of the listed errors" for a match in a list
//   of two or more (nothing when that list begins with code 0); a miss
//   against a non-empty list returns "expected MySQL error %s: %w", every
//   other case success;
// - success is recorded as mysql_errno "0", mysql_errname "" and
//   mysql_sqlstate "00000", and is an error, "expected MySQL error %s,
//   statement succeeded", only when the list is not empty and has neither
//   code 0 nor state "00000".
// A failed write of the output is returned too (joined with the check's own
// error when both fail).
base::Status checkError(const ErrorList& expected, const std::optional<base::Error>& outcome,
                        const ErrorCheckScope& scope);

// The same for the running case `in`: its variables, output, result-log and
// abort-on-error switches, and `format`, the format noted when the step began.
base::Status checkError(Interpreter& in, const ErrorList& expected,
                        const std::optional<base::Error>& outcome, const ResultFormat& format);

}  // namespace vantrel::casescript
