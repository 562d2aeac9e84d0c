/*
 * Runs one test script against one running server and delivers what it prints. runScriptMode
 * settles options, password, TLS and the signal watch first, where a failure gives status 2; from
 * the scratch directory on, a failure gives 1. runOneScript obtains the output by comparing it
 * with an empty expectation and reading the file which that mismatch leaves behind. The output
 * must be read before the scratch directory is removed, since it lies inside.
 */
#include "driver/servers/script_mode.h"
#include "driver/config/connection_options.h"
#include "driver/config/tls_options.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <iterator>
#include <ostream>

#include "base/context.h"
#include "base/file_read.h"
#include "base/paths.h"
#include "base/temp_dirs.h"
#include "casescript/interpreter/case_run.h"
#include "driver/config/credentials.h"
#include "driver/config/server_address.h"
#include "driver/files/atomic_file.h"
#include "driver/pool/signals.h"
#include "driver/text/visible_text.h"

namespace vantrel::driver {
namespace {

// The largest script read from standard input.
constexpr size_t kMaxStdinScript = 64 * 1024 * 1024;

base::Error refused(std::string message) { return base::Error(std::move(message)); }

// The option checks of the mode; the error's text is the refusal.
base::Result<ServerAddress> checkScriptOptions(const Options& o) {
  if (o.script.empty()) return refused("--script needs a file name, or - for standard input");
  if (o.servers.size() != 1)
    return refused("--script needs one running server: --server HOST:PORT");
  // The count was checked above, so front() has an element.
  return parseServerAddress(o.servers.front());
}

// The script's path: the file as given (absolute), or standard input copied
// into `dir`.
base::Result<std::string> scriptPath(const Options& o, const std::string& dir) {
  // Only the exact text "-" means standard input; a file of that name can be given as "./-".
  if (o.script != "-") return base::absPath(o.script);
  VT_ASSIGN(std::string text, base::readAll(STDIN_FILENO, "standard input"));
  // Exactly 67108864 bytes (64 * 1024 * 1024) still pass, one more is refused.
  if (text.size() > kMaxStdinScript)
    return base::errorf("standard input: a script larger than {} bytes", kMaxStdinScript);
  const std::string path = base::joinPath(dir, "stdin.test");
  VT_TRY(writeFileAtomically(path, text, ".stdin-", 0600));
  return path;
}

// Runs the script with `dir` as its scratch directory and returns its output.
base::Result<std::string> runOneScript(const base::Context& ctx, const Options& o,
                                       const ServerAddress& server, const std::string& password,
                                       const TlsOptions& tls, const std::string& dir) {
  casescript::CaseRequest req;
  req.settings.network = "tcp";
  req.settings.address = server.text();
  req.settings.user = o.user;
  req.settings.password = password;
  req.settings.database = "test";
  req.settings.multiStatements = true;
  req.settings = withTls(std::move(req.settings), tls);
  req.port = server.port;
  VT_ASSIGN(req.testRoot, base::absPath(o.testRoot));
  VT_ASSIGN(req.testFile, scriptPath(o, dir));
  // Nothing to compare with: any output differs from the empty expectation
  // and is kept in the output file.
  req.resultFile = "/dev/null";
  req.outputFile = base::joinPath(dir, "output");
  base::Status ran = casescript::run(ctx, req);
  // A match with the empty expectation means that the script printed nothing.
  if (ran) return std::string();
  // A mismatch is the normal end of a script with output; an error of another kind is a real
  // failure and goes to the caller.
  if (!ran.error().has(base::ErrorKind::kResultMismatch)) return ran.error();
  return base::readRegularFile(req.outputFile);
}

}  // namespace

int runScriptMode(const Options& o, const ProgramIo& io) {
  auto say = [&io](const std::string& text) { io.err << text << std::flush; };
  auto server = checkScriptOptions(o);
  if (!server) {
    say(server.error().text() + "\n");
    return 2;
  }
  auto password = choosePassword(o, io.env);
  if (!password) {
    say(password.error().text() + "\n");
    return 2;
  }
  // A warning is shown but does not stop the run.
  if (!password->warning.empty()) say(password->warning);
  // The TLS options hold for the script's sessions as for a run's.
  auto tls = tlsOptionsOf(o);
  if (tls) {
    // A failed preparation replaces the options in tls, so the branch below reports both kinds of
    // error.
    if (auto prepared = prepareTlsContext(*tls); !prepared) tls = prepared.error();
  }
  if (!tls) {
    say(tls.error().text() + "\n");
    return 2;
  }

  base::Context ctx = base::Context::background().withCancel();
  // Started before the scratch directory exists, so a failure here can return at once with nothing
  // to remove.
  auto watch = SignalWatch::start(ctx);
  if (!watch) {
    say(watch.error().text() + "\n");
    return 2;
  }
  auto dir = base::makeTempDir(std::filesystem::temp_directory_path().string(), "vantrel-script-");
  if (!dir) {
    say("vantrel: " + dir.error().text() + "\n");
    return 1;
  }
  // The time limit is set before runOneScript reads standard input, so waiting for the script's
  // text counts against it.
  base::Result<std::string> output = runOneScript(ctx.withTimeout(o.caseTimeout), o, *server,
                                                  password->password.value_or(""), *tls, *dir);
  base::Status written = base::ok();
  if (output) {
    // Without output neither branch runs, so a failed script leaves an existing result file
    // untouched.
    if (o.wasGiven("result")) {
      written = writeFileAtomically(o.result, *output, ".vantrel-result-", 0644);
    } else {
      io.out << *output << std::flush;
      // Tested after the flush, so that a write which fails only when the buffer is emptied is
      // noticed too.
      if (!io.out) written = base::Error("write standard output: failed");
    }
  }
  // Reached after success and failure alike. A failed removal alone makes the status 1, even if
  // the output was already delivered.
  base::Status removed = base::removeTree(*dir);
  std::optional<base::Error> failure =
      base::joinErrors({output ? std::nullopt : std::optional(output.error()),
                        written.optionalError(), removed.optionalError()});
  if (!failure) return 0;
  say("vantrel: " + visibleText(failure->text()) + "\n");
  return 1;
}

}  // namespace vantrel::driver
