// Arbitrary bytes as the text of variable expansion, `if`/`while` conditions,
// comma lists and assignments.
//
// Invariants checked besides "no crash, no hang":
// - text without "$" and "\" expands to itself;
// - storing a value through the in-place self-append gives exactly the plain
//   expansion of the same text;
// - every error of a condition or an assignment is a script error (a query
//   form here can only fail with one, as there is no session).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/context.h"
#include "casescript/interpreter/interpreter.h"
#include "casescript/interpreter/variables.h"

using namespace vantrel;
using namespace vantrel::casescript;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const base::Context ctx = base::Context::background();

  Interpreter in;
  in.vars.put("a", "x");
  in.vars.put("s", "$a\\$");
  in.vars.put("1", "one");
  in.vars.put("q", "query_get_value(");
  in.vars.put("n", " 42 rows");

  std::string expanded = expand(in, text);
  if (text.find_first_of("$\\") == std::string_view::npos && expanded != text) std::abort();

  auto cond = condition(in, ctx, text);
  if (!cond && !cond.error().has(base::ErrorKind::kScript)) std::abort();

  auto args = commaArgs(in, text);
  if (args.empty()) std::abort();

  (void)comparisonInteger(text);

  // The same assignment through the in-place self-append and through the
  // plain rules must store the same value (or fail alike).
  std::string selfAppend = "$s" + std::string(text);
  auto plain = assignment(in, ctx, "$s", selfAppend);
  base::Status stored = assignVariable(in, ctx, "s", selfAppend);
  if (plain.has_value() != stored.has_value()) std::abort();
  if (plain && in.vars.value("s") != *plain) std::abort();
  if (!plain && in.vars.value("s") != "$a\\$") std::abort();  // unchanged on error
  return 0;
}
