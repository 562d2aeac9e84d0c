// Arbitrary bytes run as a test script through the interpreter's block loop:
// dispatch, switches, if/while, let/inc/dec, echo, sleep, delimiter and
// source (of files that do not exist). Loops and sleeps end by a short
// deadline, so every input finishes; the output goes to memory.
//
// Invariant checked besides "no crash, no hang": every error carries the
// script's location ("fuzz.test:<line>: ..."), except the deadline's own
// error when it ends the run between two items.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/context.h"
#include "casescript/interpreter/interpreter.h"
#include "casescript/results/output_writer.h"

using namespace vantrel;
using namespace vantrel::casescript;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view script(reinterpret_cast<const char*>(data), size);
  static const base::Context root = base::Context::background();
  const base::Context ctx = root.withTimeout(std::chrono::milliseconds(10));

  StringSink sink;
  Interpreter in;
  in.files.root = "/nonexistent-vantrel-fuzz-root";
  in.out.setSink(&sink);
  // A small budget, so that texts a script multiplies fail at it quickly.
  in.budget.setLimit(size_t{1} << 20);
  Reader r(script);
  base::Status st = in.block(ctx, "fuzz.test", 0, r, false, true);
  if (!st) {
    const base::Error& e = st.error();
    const bool located = e.text().rfind("fuzz.test:", 0) == 0;
    const bool deadline = e.kind() == base::ErrorKind::kDeadlineExceeded;
    if (!located && !deadline) std::abort();
  }
  (void)in.out.flush();
  return 0;
}
