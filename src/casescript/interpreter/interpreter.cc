#include "casescript/interpreter/interpreter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/ascii.h"
#include "base/file_read.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "casescript/interpreter/command_table.h"
#include "casescript/interpreter/source_paths.h"
#include "casescript/interpreter/variables.h"
#include "casescript/script/script_errors.h"
#include "casescript/session/session.h"

namespace vantrel::casescript {
namespace {

using base::equalFold;
using base::startsWithFold;

// The role of a command name in `step`; plain for a statement.
StepRole roleOf(const CommandEntry* entry) { return entry ? entry->role : StepRole::kPlain; }

// Whether a command's arguments name a session, after variable expansion.
bool namesSession(StepRole role) {
  return role == StepRole::kSessionSwitch || role == StepRole::kSessionClose;
}

// The connect-log echo of a connection command, before ";" and the newline.
std::string connectLogText(StepRole role, std::string_view text, std::string_view expandedArgs) {
  if (role == StepRole::kSessionSwitch) return "connection " + std::string(expandedArgs);
  if (role == StepRole::kSessionClose) return "disconnect " + std::string(expandedArgs);
  // connect: with a parenthesised list, the text before "(", a space and the
  // list without its parentheses, unexpanded; otherwise the text as written
  // (a "(" inside a bare argument list is just a character).
  if (expandedArgs.empty() || expandedArgs.front() != '(') return std::string(text);
  size_t open = text.find('(');
  std::string_view list = text.substr(open + 1);
  if (!list.empty() && list.back() == ')') list.remove_suffix(1);
  return std::string(text.substr(0, open)) + " " + std::string(list);
}

// Restores a value when the scope ends, on every way out of `step`.
template <class T>
class RestoreOnExit {
 public:
  explicit RestoreOnExit(T& field) : field_(field), saved_(field) {}
  ~RestoreOnExit() { field_ = saved_; }
  RestoreOnExit(const RestoreOnExit&) = delete;
  RestoreOnExit& operator=(const RestoreOnExit&) = delete;

 private:
  T& field_;
  T saved_;
};

// "--disable_query_log;" means the switch, not a switch with argument ";",
// and "--disable_query_log # why" the switch with a comment: a line-form
// enable_/disable_ command drops a "#" comment after white space, then a
// trailing delimiter.
std::string_view withoutSwitchDelimiter(const ScriptItem& item, std::string_view delimiter) {
  std::string_view text = item.text;
  if (!item.lineForm || !(startsWithFold(text, "enable_") || startsWithFold(text, "disable_")))
    return text;
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] == '#' && (text[i - 1] == ' ' || text[i - 1] == '\t')) {
      text = base::trimSpace(text.substr(0, i));
      break;
    }
  }
  if (!delimiter.empty() && text.size() >= delimiter.size() &&
      text.substr(text.size() - delimiter.size()) == delimiter)
    text.remove_suffix(delimiter.size());
  return text;
}

// What a step runs after query_vertical / query_horizontal are unwrapped.
struct Routed {
  const CommandEntry* entry;  // null for a statement or an unknown name
  std::string name;
  std::string_view args;
  std::string_view text;
  bool lineForm;
};

// The layout commands run their arguments as a delimited item (a statement
// or a command) with the vertical layout set accordingly; any other command
// is routed as it is.
Routed routeLayoutCommand(const CommandEntry* entry, const std::string& name, std::string_view args,
                          std::string_view text, bool lineForm, bool& vertical) {
  const StepRole role = roleOf(entry);
  if (role != StepRole::kVerticalLayout && role != StepRole::kHorizontalLayout)
    return Routed{entry, name, args, text, lineForm};
  vertical = role == StepRole::kVerticalLayout;
  CommandParts inner = splitCommand(args);
  return Routed{findCommand(inner.name), inner.name, inner.arguments, args, false};
}

// Whether a command's outcome goes to the expected-error check.
bool comparedOutcome(ErrorCheck check, const base::Status& outcome) {
  switch (check) {
    case ErrorCheck::kAlways:
      return true;
    case ErrorCheck::kOnFailure:
      return !outcome;
    case ErrorCheck::kServerErrorOnly:
      return !outcome && outcome.error().has(base::ErrorKind::kServer);
    case ErrorCheck::kNever:
      return false;
  }
  return false;
}

}  // namespace

// Out of line: destroying the sessions needs the complete session type.
Interpreter::Interpreter() { format.budget = &budget; }
Interpreter::~Interpreter() = default;

base::Status Interpreter::file(const base::Context& ctx, std::string_view name, int depth) {
  if (depth >= kMaxSourceDepth) return scriptErrorf("source nesting limit reached at {}", name);
  ScriptLocation at = locateScript(files, name, places_.empty() ? nullptr : &places_.back());
  VT_ASSIGN(std::string text, base::readRegularFile(at.path));
  // The reader's items are views into `text`, which lives until the block
  // loop has finished with them. While it runs, its place is where the
  // files it sources are looked for next.
  Reader r(text);
  places_.push_back(std::move(at.place));
  base::Status st = block(ctx, name, depth, r, false, true);
  places_.pop_back();
  return st;
}

base::Status Interpreter::block(const base::Context& ctx, std::string_view name, int depth,
                                Reader& r, bool braces, bool executing) {
  for (;;) {
    if (auto err = ctx.err()) return *err;
    if (includeTail != 0) {
      r.trailingSpace = includeTail;
      includeTail = 0;
    }
    r.version = display.version;
    Session* current = sessions.current();
    r.noBackslashEscapes = current && current->noBackslashEscapes.load();
    r.charset = charset;

    ReadResult read = next(r, delimiter);
    if (!read) return base::wrapf(read.error(), "{}:{}: {}", name, r.line, read.error());
    if (!read->has_value()) {
      includeTail = r.trailingSpace;
      if (braces) return scriptErrorf("{}:{}: missing closing brace", name, r.line);
      return base::ok();
    }
    const ScriptItem& item = **read;

    if (item.verbatim) {
      // A failed write is remembered by the writer and reported by its
      // flush, so it is not checked here.
      if (executing && log.queryLog) (void)out.write(std::string(item.text.view()) + "\n");
      continue;
    }

    base::Status st;
    std::string_view text = item.text;
    if (item.lineForm && equalFold(withoutSwitchDelimiter(item, delimiter), "disable_parsing")) {
      st = skipUnparsed(r);
    } else if (item.lineForm && text == "}") {
      if (braces) return base::ok();
      st = scriptError("unexpected closing brace");
    } else if (item.lineForm && text == "{") {
      st = scriptError("unexpected opening brace");
    } else if (item.lineForm && matchHeader(text)) {
      st = control(ctx, name, depth, r, text, executing);
    } else if (executing) {
      st = step(ctx, depth, item);
    }
    if (overBudget_) st = *std::exchange(overBudget_, std::nullopt);
    if (!st) return base::wrapf(st.error(), "{}:{}: {}", name, item.line, st.error());
  }
}

base::Status Interpreter::step(const base::Context& ctx, int depth, const ScriptItem& item) {
  // A server the case stopped starts again as soon as the script asks, so
  // that the statements polling for it find it.
  if (server != nullptr) VT_TRY(server->beforeStep(ctx));
  // Every step takes the expected errors, whatever it is: `error` applies to
  // the very next command or statement only.
  ErrorList taken = std::move(expect);
  expect.clear();
  const ResultFormat noted = format;

  std::string_view text = withoutSwitchDelimiter(item, delimiter);
  CommandParts parts = splitCommand(text);
  const CommandEntry* entry = findCommand(parts.name);
  const StepRole role = roleOf(entry);
  // Connection names may come from variables.
  std::string expandedArgs;
  std::string_view args = parts.arguments;
  if (namesSession(role)) {
    expandedArgs = expand(*this, args);
    args = expandedArgs;
  }

  // query_vertical / query_horizontal run their arguments as a delimited
  // item with the vertical layout switched for that one statement; the
  // layout a display switch sets anywhere else lasts.
  std::optional<RestoreOnExit<bool>> verticalGuard;
  if (role == StepRole::kVerticalLayout || role == StepRole::kHorizontalLayout)
    verticalGuard.emplace(display.vertical);
  Routed routed =
      routeLayoutCommand(entry, parts.name, args, text, item.lineForm, display.vertical);

  const StepRole routedRole = roleOf(routed.entry);
  const bool logsConnections = log.connectLog && log.queryLog;
  // A connect's line follows what a refused attempt writes; the other
  // connection commands' lines come first.
  const bool connectLine = logsConnections && routedRole == StepRole::kConnect;
  if (logsConnections && namesSession(role) && !connectLine) {
    std::string line = format.replace(connectLogText(routedRole, routed.text, routed.args)) + ";\n";
    VT_TRY(out.write(line));
  }

  // Run the handler and decide whether its outcome meets the expected
  // errors.
  base::Status outcome;
  bool compared = false;
  if (routed.entry && routed.entry->handler) {
    CommandCall call{ctx, routed.name, routed.args, routed.text, item, depth, taken};
    outcome = dispatch(*routed.entry, call, compared);
  } else if (routed.lineForm) {
    outcome = scriptErrorf("unsupported directive: {}", routed.name);
  } else {
    outcome = statement(ctx, routed.text, taken, compared);
  }
  if (connectLine)
    VT_TRY(out.write(format.replace(connectLogText(routedRole, routed.text, routed.args)) + ";\n"));

  // The expected-error check, then the "ONCE" switches go back.
  if (compared) {
    outcome = checkError(*this, taken, outcome.optionalError(), noted);
    log.restoreOnce();
    displayOnce.restore(display);
  }

  // The output is not flushed here: it reaches its file when the writer's
  // buffer fills and at the end of the case, before anything reads it. A
  // write error is sticky in the writer and surfaces there.
  return outcome;
}

base::Status Interpreter::dispatch(const CommandEntry& entry, const CommandCall& call,
                                   bool& compared) {
  base::Status outcome = entry.handler(*this, call);
  compared = comparedOutcome(entry.check, outcome);
  return outcome;
}

base::Status Interpreter::statement(const base::Context& ctx, std::string_view text,
                                    const ErrorList& expected, bool& compared) {
  // A statement sent in the background meets the expected errors at its
  // `reap`; here only when sending it failed. A statement that expects
  // errors runs no explain variant.
  const bool sending = nextSend_ != NextSend::kNone;
  base::Status outcome = sql(ctx, text, StatementRun{.explain = expected.empty()});
  compared = !outcome || !sending;
  return outcome;
}

}  // namespace vantrel::casescript
