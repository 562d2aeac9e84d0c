// Expected errors: what the `error` command announces for the next step.
//
// An `ErrorList` names the server errors (by code or SQLSTATE) that the next
// command or statement must produce; "0" expects success. `checkError`
// compares a step's outcome with the list the step took.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace vantrel::casescript {

struct Interpreter;
struct ResultFormat;

// One expected outcome: matched by `state` when it is set, else by `code`
// (0 stands for success).
struct ExpectedError {
  uint32_t code = 0;
  std::string state;  // five-character SQLSTATE, or empty
};

using ErrorList = std::vector<ExpectedError>;

// The result of a step whose outcome is compared with the expected errors:
// `outcome` is the handler's error (nullopt on success), `expected` the list
// the step took, `format` the one-shot format noted when the step began.
base::Status checkError(Interpreter& in, const ErrorList& expected,
                        const std::optional<base::Error>& outcome, const ResultFormat& format);

}  // namespace vantrel::casescript
