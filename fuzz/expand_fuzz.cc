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
  in.vars.put("l", "0123456789abcdef, a value long enough to grow in place");

  std::string expanded = expand(in, text);
  if (text.find_first_of("$\\") == std::string_view::npos && expanded != text) std::abort();

  auto cond = condition(in, ctx, text);
  if (!cond && !cond.error().has(base::ErrorKind::kScript)) std::abort();

  auto args = commaArgs(in, text);
  if (args.empty()) std::abort();

  (void)comparisonInteger(text);

  // The same assignment through the in-place self-append and through the
  // plain rules must store the same value (or fail alike): for a short
  // value, which is expanded aside first, and for a long one, which the
  // text (perhaps naming it again) is expanded into.
  for (const std::string name : {"s", "l"}) {
    const std::string before = in.vars.value(name);
    std::string selfAppend = "$" + name + std::string(text);
    auto plain = assignment(in, ctx, "$" + name, selfAppend);
    base::Status stored = assignVariable(in, ctx, name, selfAppend);
    if (plain.has_value() != stored.has_value()) std::abort();
    if (plain && in.vars.value(name) != *plain) std::abort();
    if (!plain && in.vars.value(name) != before) std::abort();  // unchanged on error
  }

  // The budget counts exactly what the variables hold, and gets it all back.
  size_t held = 0;
  for (const auto& [name, value] : in.vars.all()) held += name.size() + value.capacity();
  if (held != in.budget.used()) std::abort();
  in.vars = VariableStore(&in.budget);
  if (in.budget.used() != 0) std::abort();
  return 0;
}
