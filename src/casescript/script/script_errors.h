// The outcome kinds of a test case, as error values.
//
// A case ends with no error (pass), or with an error that the run driver sorts
// by kind after any number of "file:line: " wrappers: a script error (the
// script itself is wrong; no retry), a skip request, a result mismatch, or the
// exit request of `exit`, which the case entry treats as a normal end. The
// typed details below carry each kind's fields; find them with
// `err.find<SkipError>()` and similar.
#pragma once

#include <fmt/format.h>

#include <string>

#include "base/error.h"

namespace vantrel::casescript {

// The script is at fault. The error's text is `message`.
struct ScriptError : base::ErrorDetail {
  explicit ScriptError(std::string m) : message(std::move(m)) {}
  std::string message;
};

// The case asked to be skipped. The error's text is `Reason`.
struct SkipError : base::ErrorDetail {
  explicit SkipError(std::string r) : reason(std::move(r)) {}
  std::string reason;
};

// The output differs from the expected result at `LineNumber`. The lines are
// the raw lines as read, line ends included; an exhausted file gives "".
struct ResultMismatch : base::ErrorDetail {
  ResultMismatch(std::string file, int line, std::string expected, std::string actual)
      : expectedFile(std::move(file)),
        lineNumber(line),
        expectedLine(std::move(expected)),
        actualLine(std::move(actual)) {}
  std::string expectedFile;
  int lineNumber;
  std::string expectedLine;
  std::string actualLine;
};

// A kScript error whose text is `message`.
base::Error scriptError(std::string message);

template <class... Args>
base::Error scriptErrorf(fmt::format_string<Args...> f, Args&&... args) {
  return scriptError(fmt::format(f, std::forward<Args>(args)...));
}

// A kSkip error whose text is `reason`.
base::Error skipError(std::string reason);

// A kResultMismatch error with text "<expectedFile>:<lineNumber>: result differs".
base::Error resultMismatchError(std::string expectedFile, int lineNumber, std::string expectedLine,
                                std::string actualLine);

// The one exit request value ("exit requested", kind kExitRequest). Recognise
// it with `isExitRequest`, which also sees it inside wrapping errors.
const base::Error& exitRequested();
bool isExitRequest(const base::Error& err);

}  // namespace vantrel::casescript
