// The lasting display settings of a case and the switches that change them.
//
// `Display` holds what later statements' output looks like: the result-format
// version (which also steers the script reader), the explain protocol, the
// vertical layout and the metadata, info and session-tracker footers. The
// switch commands that set it are offered every command name before the
// command table is consulted (`formatCommand`).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vantrel::casescript {

struct Interpreter;
class OutputWriter;
struct ResultFormat;

struct Display {
  int version = 0;  // result format: 0 = never set, else 1 to 4
  int explain = 0;  // explain protocol 0 to 3
  bool vertical = false;
  bool metadata = false;
  bool info = false;
  bool track = false;
};

// The outcome of offering a command to the display switches: `handled` is
// false for a name that is not a display switch; otherwise `status` is the
// command's result.
struct FormatOutcome {
  bool handled = false;
  base::Status status;
};

// Replaces the variable references of a text by their values (the same
// function type as the result-rewriting commands take).
using ExpandVariables = std::function<std::string(std::string_view)>;

// What the display switches act on: the case's lasting settings, the pending
// one-shot format of the next statement (rounding precision and
// `replace_regex` substitutions), the case output (result_format and
// explain_protocol echo their value there) and the variable expansion that a
// `replace_regex` argument made of one variable reference goes through.
struct DisplayTargets {
  Display& display;
  ResultFormat& pending;
  OutputWriter& out;
  ExpandVariables expand;
};

// Runs `name` (lower-case) when it is a display switch. `args` is the trimmed,
// unexpanded argument text; the flag switches ignore it (they take no "ONCE").
// Errors (script errors): "invalid %s %q" for result_format and
// explain_protocol values that are not integers in range; "invalid numeric
// precision %q"; those of replace_regex. On an error nothing changes. The
// write error of the echoed line, if any, is the command's result.
FormatOutcome formatCommand(const DisplayTargets& targets, std::string_view name,
                            std::string_view args);

// The same for a running case: its `display`, pending `format`, `out` and
// variables.
FormatOutcome formatCommand(Interpreter& in, std::string_view name, std::string_view args);

}  // namespace vantrel::casescript
