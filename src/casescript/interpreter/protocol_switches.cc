// The switches of protocol modes that other runners of this language offer
// (the view, cursor and second prepared-statement protocols, the service
// connection, warnings of the prepare step). Statements here always go over
// the text protocol on the script's own connection, so these switches are
// accepted, with or without "ONCE", and change nothing.
#include "base/ascii.h"
#include "base/text.h"
#include "casescript/interpreter/commands.h"
#include "casescript/script/script_errors.h"

namespace vantrel::casescript {

base::Status protocolSwitchCommand(Interpreter&, const CommandCall& call) {
  // The argument rule of the log switches: nothing, or "ONCE", before an
  // optional "#" comment.
  std::string_view arg = call.args;
  if (size_t hash = arg.find('#'); hash != std::string_view::npos) arg = arg.substr(0, hash);
  arg = base::trimSpace(arg);
  if (!arg.empty() && !base::equalFold(arg, "once"))
    return scriptErrorf("unsupported {} argument {}", call.name, base::quote(arg));
  return base::ok();
}

}  // namespace vantrel::casescript
