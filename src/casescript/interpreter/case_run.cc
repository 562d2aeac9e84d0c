#include "casescript/interpreter/case_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <new>

#include "base/ascii.h"
#include "base/file_read.h"
#include "base/paths.h"
#include "base/temp_dirs.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "casescript/interpreter/interpreter.h"
#include "casescript/results/result_comparison.h"
#include "casescript/results/score_tracker.h"
#include "casescript/script/reader.h"
#include "casescript/script/script_errors.h"
#include "casescript/session/session.h"

namespace vantrel::casescript {
namespace {

// The host the cases' TCP connections reach: the loopback address for an
// instance of our own, the host of a server reached over TCP only.
std::string serverHost(const mysql::ConnectionSettings& settings) {
  if (settings.network != "tcp") return "127.0.0.1";
  const std::string& address = settings.address;
  if (!address.empty() && address.front() == '[') return address.substr(1, address.find(']') - 1);
  return address.substr(0, address.rfind(':'));
}

// The built-in variables a script can read from its first line.
void setBuiltInVariables(Interpreter& in, const CaseRequest& req) {
  auto& v = in.vars;
  v.put("mysql_errno", "-1");
  v.put("mysql_errname", "<No error>");
  v.put("mysql_sqlstate", "00000");
  v.put("tvmysql_ms0", serverHost(req.settings));
  v.put("tvmysql_ms0_dev", serverHost(req.settings));
  v.put("tvmysql_port", req.port);
  v.put("tvmysql_usr", req.settings.user);
  v.put("tvmysql_pwd", req.settings.password);
  v.put("pwd", req.testRoot);
  v.put("tvserver_dir", base::dirName(req.outputFile));
}

void setSandboxVariables(Interpreter& in) {
  auto& v = in.vars;
  v.put("mysql_tmp_dir", in.files.dir);
  v.put("is_business", "0");
  v.put("tenant", "mysql");
  v.put("current_connection", "default");
  for (const char* name :
       {"ps_protocol", "sp_protocol", "cursor_protocol", "view_protocol", "explain_protocol"})
    v.put(name, "0");
}

// Closes every session the case still has open (the default one included),
// joining their errors.
base::Status closeSessions(SessionTable& sessions) {
  std::vector<std::string> names;
  sessions.forEach([&](const std::string& name, Session&) { names.push_back(name); });
  std::vector<base::Error> errors;
  for (const std::string& name : names) {
    std::unique_ptr<Session> s = sessions.take(name);
    if (s && s->conn) {
      if (base::Status st = s->conn->close(); !st) errors.push_back(st.error());
    }
  }
  return base::Status(base::joinErrors(errors));
}

// Runs the script and everything around it once the output file and the
// result file are open. The output is left flushed for the comparison.
base::Status runScript(const base::Context& ctx, const CaseRequest& req, int outputFd, int resultFd,
                       const std::string& sandboxParent) {
  mysql::ConnectionSettings tcp = req.settings;
  // Case sessions answer LOAD DATA LOCAL INFILE, for the files their
  // statements name only.
  tcp.localInfile = true;
  // An instance of our own answers on the loopback address at the port it
  // reported; a server reached over TCP only (one that runs already) is
  // dialled where its settings point.
  if (req.settings.network != "tcp") {
    tcp.network = "tcp";
    tcp.address = "127.0.0.1:" + req.port;
  }
  VT_ASSIGN(std::unique_ptr<Session> session, openSession(ctx, tcp));
  if (!req.sessionSql.empty()) {
    if (base::Status st = session->conn->exec(ctx, req.sessionSql); !st) {
      base::Status closed = session->conn->close();
      return base::Status(
          base::joinErrors({base::wrapf(st.error(), "suite session initialization: {}", st.error()),
                            closed.optionalError()}));
    }
  }

  FdSink file(outputFd, req.outputFile);
  std::unique_ptr<ScoreTracker> tracker;
  auto in = std::make_unique<Interpreter>();
  if (req.options.scoreDecimals > 0) {
    tracker = std::make_unique<ScoreTracker>(file);
    in->out.setSink(tracker.get());
    in->scores = tracker.get();
  } else {
    in->out.setSink(&file);
  }
  in->budget.setLimit(req.memoryBudget);
  in->requirements = req.requirements;
  in->server = req.serverControl;
  in->format.context = ctx;
  in->log.connectLog = req.connectLog;
  in->holdMultiResults = !req.setBySetResults;
  in->display.variablesOnOneLine = req.variablesOnOneLine;
  in->display.switchesTakeOnce = req.displaySwitchesOnce;
  in->sessions.config = req.settings;
  in->sessions.config.localInfile = true;
  in->sessions.add("default", std::move(session));

  setBuiltInVariables(*in, req);
  in->files.root = req.testRoot;
  in->files.area = req.serverArea;
  auto sandbox = base::makeTempDir(sandboxParent, "case-files-");
  if (!sandbox) {
    base::Status closed = closeSessions(in->sessions);
    return base::Status(base::joinErrors({sandbox.error(), closed.optionalError()}));
  }
  in->files.dir = *sandbox;
  setSandboxVariables(*in);
  for (const auto& [name, value] : req.harnessVariables)
    in->vars.put(base::asciiLowered(name), value);
  base::Status script;
  if (!req.stepLog.empty()) {
    in->stepLog.reset(::open(req.stepLog.c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                             0600));
    // Without it the steps' standard error would vanish unsaid.
    if (!in->stepLog) script = base::systemError("open " + req.stepLog, errno);
  }
  if (script) {
    base::Context scriptCtx = ctx.withCancel();
    script = in->file(scriptCtx, req.testFile, 0);
    scriptCtx.cancel();
  }
  // Statements still pending are cancelled and released before comparing.
  in->releasePending(ctx);
  // Jobs that shell steps left running end with the case, before its
  // directory goes.
  in->backgroundJobs.clear();
  if (!script && isExitRequest(script.error())) script = base::ok();
  if (script && !in->expect.empty())
    script = scriptErrorf("{}: missing statement after --error", req.testFile);
  base::Status flushed = in->out.flush();
  base::Status closed = closeSessions(in->sessions);
  base::Status removed = base::removeTree(*sandbox);
  std::optional<base::Error> failure =
      base::joinErrors({script.optionalError(), flushed.optionalError(), closed.optionalError(),
                        removed.optionalError()});
  if (failure) return *failure;
  return compareOutput(outputFd, resultFd, req.resultFile, req.options, tracker.get());
}

// runScript with anything it throws turned into the case's failure: an
// allocation that fails (a script that outgrows the machine despite the
// memory budget) or a library exception ends this case only, never the run.
// Everything the script held is released on the way out.
base::Status containedRun(const base::Context& ctx, const CaseRequest& req, int outputFd,
                          int resultFd) {
  try {
    return runScript(ctx, req, outputFd, resultFd, base::dirName(req.outputFile));
  } catch (const std::bad_alloc&) {
    return base::Error("internal error while running the case: out of memory");
  } catch (const std::exception& e) {
    return base::errorf("internal error while running the case: {}", e.what());
  } catch (...) {
    return base::Error("internal error while running the case: unknown exception");
  }
}

}  // namespace

base::Status run(const base::Context& ctx, const CaseRequest& req) {
  base::UniqueFd output(
      ::open(req.outputFile.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!output) return base::systemError("open " + req.outputFile, errno);

  base::Status result;
  base::UniqueFd expected(::open(req.resultFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!expected) {
    result = base::systemError("open " + req.resultFile, errno);
  } else {
    result = containedRun(ctx, req, output.get(), expected.get());
  }

  // Clean-up: the output file is closed, and removed unless it is the reject.
  std::vector<base::Error> errors;
  if (!result) errors.push_back(result.error());
  if (::close(output.release()) != 0) errors.push_back(base::systemError("close output", errno));
  if (result || !result.error().has(base::ErrorKind::kResultMismatch)) {
    if (::unlink(req.outputFile.c_str()) != 0 && errno != ENOENT)
      errors.push_back(base::systemError("remove " + req.outputFile, errno));
  }
  return base::Status(base::joinErrors(errors));
}

namespace {

// A comment line of an initialisation file: empty, "#...", "--" alone or
// "--" followed by whitespace.
bool isInitComment(std::string_view line) {
  if (line.empty() || line.front() == '#' || line == "--") return true;
  return line.size() > 2 && line.starts_with("--") &&
         (line[2] == ' ' || line[2] == '\t' || line[2] == '\n' || line[2] == '\r');
}

base::Status runInitText(const base::Context& ctx, Session& session, std::string_view text) {
  Reader r(text);
  std::string delimiter = ";";
  for (;;) {
    size_t nl = r.input.find('\n');
    std::string_view line = base::trimSpace(r.input.substr(0, nl));
    if (isInitComment(line)) {
      if (r.input.empty()) return base::ok();
      r.input.remove_prefix(nl == std::string_view::npos ? r.input.size() : nl + 1);
      ++r.line;
      continue;
    }
    std::vector<std::string_view> w = base::splitFields(line);
    if (base::equalFold(w.front(), "delimiter")) {
      if (w.size() != 2) return base::errorf("invalid delimiter at line {}", r.line);
      delimiter = std::string(w[1]);
      r.input.remove_prefix(nl == std::string_view::npos ? r.input.size() : nl + 1);
      ++r.line;
      continue;
    }
    ReadResult read = next(r, delimiter);
    if (!read) return base::wrapf(read.error(), "line {}: {}", r.line, read.error());
    if (!read->has_value()) return base::ok();
    const ScriptItem& item = **read;
    std::vector<std::string_view> itemWords = base::splitFields(item.text.view());
    base::Status st;
    if (itemWords.size() == 3 && base::equalFold(itemWords[0], "system") &&
        itemWords[1] == "sleep") {
      auto d = base::parseDuration(std::string(itemWords[2]) + "s");
      st = d ? ctx.sleep(*d) : base::Status(d.error());
    } else {
      st = session.conn->exec(ctx, item.text.view());
    }
    if (!st) return base::wrapf(st.error(), "line {}: {}", item.line, st.error());
  }
}

}  // namespace

base::Status initialize(const base::Context& ctx, const mysql::ConnectionSettings& settings,
                        const std::vector<std::string>& files) {
  for (const std::string& path : files) {
    VT_ASSIGN(std::string text, base::readRegularFile(path));
    VT_ASSIGN(std::unique_ptr<Session> session, openSession(ctx, settings));
    std::string unixText = base::crlfToLf(text);
    base::Status st = runInitText(ctx, *session, unixText);
    base::Status closed = session->conn->close();
    if (!st) return base::wrapf(st.error(), "{}: {}", path, st.error());
    if (!closed) return closed;
  }
  return base::ok();
}

}  // namespace vantrel::casescript
