/*
 * Builds the error values a test case can end with, each a kind for sorting plus, except for the
 * exit request, a typed detail that keeps the fields behind the text.
 */
#include "casescript/script/script_errors.h"

#include <memory>
#include <string_view>

namespace vantrel::casescript {

base::Error scriptError(std::string message) {
  // The detail takes its copy first, because the next statement moves the message away.
  auto detail = std::make_shared<ScriptError>(message);
  return base::Error(base::ErrorKind::kScript, std::move(message), std::move(detail));
}

base::Error skipError(std::string reason) {
  auto detail = std::make_shared<SkipError>(reason);
  return base::Error(base::ErrorKind::kSkip, std::move(reason), std::move(detail));
}

namespace {

// A file name kept to one line of a message: its line feeds written as "\n".
std::string oneLineName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

base::Error resultMismatchError(std::string expectedFile, int lineNumber, std::string expectedLine,
                                std::string actualLine) {
  // Formatted before expectedFile is moved into the detail, which keeps the name unescaped. Only
  // this text has line feeds replaced, so the message stays on one line.
  std::string text = fmt::format("{}:{}: result differs", oneLineName(expectedFile), lineNumber);
  auto detail = std::make_shared<ResultMismatch>(std::move(expectedFile), lineNumber,
                                                 std::move(expectedLine), std::move(actualLine));
  return base::Error(base::ErrorKind::kResultMismatch, std::move(text), std::move(detail));
}

const base::Error& exitRequested() {
  static const base::Error exit(base::ErrorKind::kExitRequest, "exit requested");
  return exit;
}

bool isExitRequest(const base::Error& err) { return err.is(exitRequested()); }

}  // namespace vantrel::casescript
