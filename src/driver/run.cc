#include "driver/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/temp_dirs.h"
#include "base/text.h"
#include "driver/config/case_options.h"
#include "driver/config/config_checks.h"
#include "driver/config/connection_options.h"
#include "driver/config/credentials.h"
#include "driver/config/options.h"
#include "driver/config/repeat_plan.h"
#include "driver/config/sharding.h"
#include "driver/config/suite_config.h"
#include "driver/files/confinement_note.h"
#include "driver/files/run_directory.h"
#include "driver/pool/signals.h"
#include "driver/pool/worker_pool.h"
#include "driver/report/junit_report.h"
#include "driver/report/progress_display.h"
#include "driver/report/rerun_state.h"
#include "driver/report/run_recorder.h"
#include "driver/servers/external_server.h"
#include "driver/servers/query_mode.h"
#include "driver/servers/script_mode.h"
#include "driver/servers/server_access.h"
#include "driver/text/visible_text.h"

namespace vantrel::driver {
namespace {

// Writes `text` whole: to `fd` when the program has it (so a line is one
// write and a failure has its reason), else to `stream`. Errors:
// "write <name>: <reason>".
base::Status writeText(std::ostream& stream, int fd, std::string_view text, std::string_view name) {
  if (fd < 0) return streamSink(stream, std::string(name))(text);
  stream.flush();
  return base::writeAll(fd, text, name);
}

// The server files of a suite that names none: its std_data folder, when the
// test root has one.
std::vector<std::string> defaultServerFiles(const std::string& testRoot) {
  struct stat st {};
  const std::string stdData = base::joinPath(testRoot, "std_data");
  if (::stat(stdData.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {"std_data"};
  return {};
}

// Applies the command line's overrides to the suite configuration and fills
// the case-mode part of `setup`.
void applyConfig(const Options& o, SuiteConfig cfg, CaseSetup& setup) {
  if (o.wasGiven("user")) cfg.user = o.user;
  if (o.wasGiven("password")) cfg.password = o.password;
  if (o.wasGiven("ignore-trailing-space")) cfg.ignoreTrailingSpace = o.ignoreTrailingSpace;
  if (o.wasGiven("init-files")) {
    // Split without trimming: "a.sql,,b.sql" has an empty middle entry, which
    // the rooting below turns into the test root itself.
    cfg.initFiles.clear();
    if (!o.initFiles.empty()) cfg.initFiles = base::split(o.initFiles, ',');
  }
  for (const std::string& f : cfg.initFiles) setup.files.push_back(rooted(setup.testRoot, f));
  // The decimals were range-checked (0 to 15) when the file was read.
  setup.compare.ignoreTrailingSpace = cfg.ignoreTrailingSpace;
  setup.compare.scoreDecimals = static_cast<int>(cfg.scoreDecimals);
  for (const auto& [suite, decimals] : cfg.suiteScoreDecimals)
    setup.suiteScoreDecimals[suite] = static_cast<int>(decimals);
  setup.sessionInit = std::move(cfg.sessionInit);
  setup.user = std::move(cfg.user);
  setup.password = std::move(cfg.password);
  setup.initDatabase = std::move(cfg.initDatabase);
  setup.connectLog = cfg.connectLog;
  setup.setBySetResults = cfg.setBySetResults;
  setup.variablesOnOneLine = cfg.variablesOnOneLine;
  setup.displaySwitchesOnce = cfg.displaySwitchesOnce;
  setup.memoryBudget = cfg.memoryBudget;
  setup.keptFailedSize = cfg.keptFailedSize;
  setup.caseDefaultOptions = std::move(cfg.caseDefaultOptions);
  setup.disabled = std::move(cfg.disabled);
  setup.requirements = std::move(cfg.requirements);
  setup.runDisabled = o.runDisabled;
  setup.harnessVariables = cfg.harnessVariables;
  if (o.wasGiven("html")) {
    setup.htmlFile = o.html;
  } else if (!cfg.html.empty()) {
    setup.htmlFile = rooted(setup.testRoot, cfg.html);
  }
  setup.serverFiles = cfg.serverFiles ? *cfg.serverFiles : defaultServerFiles(setup.testRoot);
  setup.stateCheck = std::move(cfg.stateCheck);
  // The options were checked before; the file's values were checked when read.
  if (o.wasGiven("repeat")) {
    if (auto plan = parseRepeatPlan(o.repeat)) setup.repeat = *plan;
  } else if (cfg.repeat) {
    setup.repeat = *cfg.repeat;
  }
  if (o.wasGiven("durations")) {
    setup.durations = o.durations;
  } else if (cfg.durations) {
    setup.durations = *cfg.durations;
  }
  // The file's parameters come first, so that a --parameter of the same name
  // replaces them when the instance merges the list.
  setup.parameters.insert(setup.parameters.begin(), cfg.parameters.begin(), cfg.parameters.end());
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Where the run directory goes when neither --run-dir nor vantrel.yaml names
// a place: the temporary directory, so that a run needs no setting at all.
// The run directory itself is private (0700) and goes after a passing run.
std::string privateRunParent(const EnvLookup& env) {
  if (const char* tmp = env("TMPDIR"); tmp != nullptr && *tmp == '/' && isDirectory(tmp))
    return tmp;
  return "/tmp";
}

// The cases that failed in the last run of the test root (absolute), in the
// order they were listed there; names no longer found are left out. An empty
// list means nothing failed.
base::Result<std::vector<SelectedCase>> lastFailedCases(const std::string& testRoot,
                                                        const EnvLookup& env) {
  VT_ASSIGN(std::string path, rerunStatePath(testRoot, env));
  VT_ASSIGN(std::vector<std::string> names, readRerunState(path, testRoot));
  if (names.empty()) return std::vector<SelectedCase>{};
  VT_ASSIGN(std::vector<SelectedCase> all, selectCases(testRoot, {}, "", true));
  std::vector<SelectedCase> chosen;
  for (const std::string& name : names) {
    for (const SelectedCase& c : all) {
      if (c.name == name) {
        chosen.push_back(c);
        break;
      }
    }
  }
  return chosen;
}

// The selection of a case or list run: the last run's failures with
// --rerun-failed (looked up under the absolute test root), else the
// selectors. A case without a .result is selected (and fails in the run with
// a hint to --record).
base::Result<std::vector<SelectedCase>> chooseCases(const Options& o, const std::string& testRoot,
                                                    const EnvLookup& env) {
  if (!o.rerunFailed) return selectCases(testRoot, o.selectors, o.caseList, true);
  if (!o.selectors.empty() || o.wasGiven("case-list"))
    return base::Error(
        "--rerun-failed chooses the cases itself: leave out case names and --case-list");
  VT_ASSIGN(std::string absoluteRoot, base::absPath(testRoot));
  return lastFailedCases(absoluteRoot, env);
}

// The cases that a list or case run selects, cut to the shard that the
// options or the environment ask for, and the line that tells how many of
// the selection the shard holds (empty without a shard).
struct Selection {
  std::vector<SelectedCase> cases;
  std::string shardNote;
  size_t selected = 0;  // the cases selected before sharding
};

// Selection and sharding, the same for list mode (with the test root as
// written) and case mode (with the absolute one). A requested shard is told
// to Bazel through its status file before anything is selected.
base::Result<Selection> selectAndShard(const Options& o, const std::string& testRoot,
                                       const EnvLookup& env) {
  ShardRequest req;
  if (o.wasGiven("shard")) req.shard = o.shard;
  if (o.wasGiven("shards")) req.shards = o.shards;
  VT_ASSIGN(std::optional<Shard> shard, resolveShard(req, env));
  VT_TRY(touchShardStatusFile(env));
  if (const std::string cases = base::joinPath(testRoot, "cases"); !isDirectory(cases)) {
    return base::errorf(
        "--test-root {}: no cases directory {} (name the directory that holds cases/)",
        visibleName(testRoot), visibleName(cases));
  }
  VT_ASSIGN(std::vector<SelectedCase> chosen, chooseCases(o, testRoot, env));
  VT_ASSIGN(std::vector<SelectedCase> selected, filterCases(std::move(chosen), o.filters));
  Selection selection;
  selection.selected = selected.size();
  if (!shard) {
    selection.cases = std::move(selected);
    return selection;
  }
  selection.cases = casesOfShard(selected, *shard);
  selection.shardNote = fmt::format("shard {}/{}: {} of {} selected cases{}\n", shard->index,
                                    shard->count, selection.cases.size(), selected.size(),
                                    selection.cases.empty() ? ", nothing to run" : "");
  return selection;
}

// The case-mode CI settings: record mode, the JUnit report (--junit, else
// Bazel's XML_OUTPUT_FILE) and the timings read at the start.
base::Status applyCiOptions(const Options& o, const EnvLookup& env, CaseSetup& setup) {
  setup.record = o.record;
  if (o.wasGiven("junit")) {
    if (o.junit.empty()) return base::Error("--junit needs a file name");
    setup.junitFile = o.junit;
  } else if (const char* xml = env("XML_OUTPUT_FILE"); xml != nullptr && *xml != '\0') {
    setup.junitFile = xml;
  }
  if (!setup.junitFile.empty()) {
    // Found out now, not after the whole run.
    const std::string dir = base::dirName(setup.junitFile);
    if (!isDirectory(dir)) {
      return base::errorf("--junit {}: no such directory {}; create it first",
                          visibleName(setup.junitFile), visibleName(dir));
    }
  }
  if (o.wasGiven("timings")) {
    if (o.timings.empty()) return base::Error("--timings needs a file name");
    setup.timingsFile = o.timings;
    VT_ASSIGN(setup.timings, readTimingsFile(o.timings));
  }
  return base::ok();
}

// The three modes, fixed once the options are parsed.
enum class Mode { kList, kQuery, kCases };

Mode modeOf(const Options& o) {
  if (o.listCases) return Mode::kList;
  if (o.wasGiven("query")) return Mode::kQuery;
  return Mode::kCases;
}

// The executable named by --dovrix, made absolute and checked.
base::Result<std::string> checkedExecutable(const Options& o) {
  VT_ASSIGN(std::string executable, base::absPath(o.dovrix));
  VT_TRY(checkExecutable(executable));
  return executable;
}

// The option combinations and values that `mode` refuses, in the order they
// are checked. Errors: the message of the refusal, which names the fix.
base::Status validate(const Options& o, Mode mode) {
  const bool caseListGiven = o.wasGiven("case-list");
  const bool caseListUnusable = caseListGiven && (o.caseList.empty() || !o.selectors.empty());
  const bool caseRunOptions = o.wasGiven("junit") || o.wasGiven("record") || o.wasGiven("timings");
  if (o.wasGiven("html")) {
    if (mode != Mode::kCases) return base::Error("--html applies to case runs");
    VT_TRY(checkPagePath(o.html));
  }
  if (mode == Mode::kList) {
    // List mode needs nothing but the selection: no executable, no
    // configuration, no run directory.
    if (o.wasGiven("query") || caseListUnusable)
      return base::Error("--list-cases requires a case selection or no selectors for all cases");
    if (caseRunOptions) return base::Error("--junit, --record and --timings apply to case runs");
    return base::ok();
  }
  const bool queryMode = mode == Mode::kQuery;
  VT_ASSIGN(const std::vector<ServerAddress> servers, checkServerOptions(o, queryMode));
  const bool external = !servers.empty();
  if (!external && o.dovrix.empty())
    return base::Error(
        "--dovrix is required: name the server executable, such as --dovrix /path/to/dovrix, "
        "or a running server with --server HOST:PORT");
  if (!external) {
    VT_TRY(checkedExecutable(o));
  }
  VT_TRY(tlsOptionsOf(o));
  if (o.wasGiven("run-dir")) {
    if (o.runDir.empty()) {
      return base::Error(
          "--run-dir needs a directory: name an existing one for the instances' data, such as "
          "--run-dir /tmp, or leave the option out for a private temporary one");
    }
    VT_TRY(checkRunDirectory(o.runDir));
  }
  if (caseListUnusable)
    return base::Error("provide a nonempty --case-list or positional selectors");
  // A running server needs the user and password of the query's connection.
  if (queryMode &&
      (o.wasGiven("init-files") || (!external && (o.wasGiven("user") || o.wasGiven("password")))))
    return base::Error("--init-files, --user and --password apply to cases");
  if (queryMode && (caseRunOptions || o.wasGiven("shard") || o.wasGiven("shards")))
    return base::Error("--junit, --record, --shard, --shards and --timings apply to cases");
  return checkNumbers(o, queryMode);
}

// The run that the options describe, before its cases are selected: the
// absolute paths and the setup, with the suite configuration and the CI
// settings and the daily loop's settings in case mode. The init files are
// checked here, before any server starts.
// `warnings` gets the lines to show before the run (each with its line feed),
// `runDirParent` where the run directory is to be made.
base::Result<RunRequest> plan(const Options& o, Mode mode, const EnvLookup& env, CaseSetup setup,
                              std::string& warnings, std::string& runDirParent) {
  RunRequest request;
  VT_ASSIGN(request.servers, checkServerOptions(o, mode == Mode::kQuery));
  const bool external = !request.servers.empty();
  if (!external) {
    VT_ASSIGN(request.executable, checkedExecutable(o));
  }
  VT_ASSIGN(setup.testRoot, base::absPath(o.testRoot));
  setup.parameters = o.parameters;
  setup.timeout = o.caseTimeout;
  VT_ASSIGN(setup.tls, tlsOptionsOf(o));
  VT_ASSIGN(PasswordChoice password, choosePassword(o, env));
  warnings += password.warning;
  request.workers = o.workers;
  if (mode == Mode::kQuery && external) {
    setup.user = o.user;
    setup.password = password.password.value_or("");
  }
  if (mode == Mode::kCases) {
    SuiteConfig cfg;
    VT_TRY(readSuiteConfig(setup.testRoot, cfg));
    if (!o.wasGiven("run-dir") && !cfg.runDir.empty()) {
      runDirParent = rooted(setup.testRoot, cfg.runDir);
      VT_TRY(checkRunDirectory(runDirParent, "vantrel.yaml: run-dir"));
    }
    if (external) {
      VT_ASSIGN(request.workers, workersOnServers(o, request.servers, cfg.sharedServer));
      if (!cfg.parameters.empty())
        warnings +=
            "vantrel: warning: the parameters of vantrel.yaml do not apply to a server "
            "given with --server\n";
    }
    std::set<std::string> distinctServers;
    for (const ServerAddress& server : request.servers) distinctServers.insert(server.text());
    const bool sharedServers = external && request.workers > int64_t(distinctServers.size());
    applyConfig(o, std::move(cfg), setup);
    // Workers that share a server see each other's tables and sessions, so
    // what one case left cannot be told from what another is doing.
    if (sharedServers && setup.stateCheck.mode != StateCheckMode::kOff) {
      setup.stateCheck.mode = StateCheckMode::kOff;
      warnings +=
          "vantrel: warning: check-state is off: with shared-server the workers' cases "
          "share their servers\n";
    }
    if (password.password) setup.password = *password.password;
    VT_TRY(checkInitFiles(setup.files));
    VT_TRY(applyCiOptions(o, env, setup));
    if (!o.wasGiven("html") && !setup.htmlFile.empty())
      VT_TRY(checkPagePath(setup.htmlFile, "vantrel.yaml: html"));
    // until-fail hunts a failure that comes only at times; a retry would
    // hide it, so there is none unless asked for.
    setup.retries =
        o.wasGiven("retries") || setup.repeat.mode != RepeatMode::kUntilFail ? int(o.retries) : 0;
    setup.strictRetries = o.strictRetries;
    setup.failFast = o.failFast;
    setup.rerunCommand = rerunCommand(o);
    setup.runCommand = runCommandLine(o);
    // Without a state directory there is nothing to keep; --rerun-failed
    // reports that itself.
    if (auto state = rerunStatePath(setup.testRoot, env)) setup.rerunStateFile = *state;
  }
  if (o.wasGiven("run-dir")) runDirParent = o.runDir;
  if (runDirParent.empty()) runDirParent = privateRunParent(env);
  request.query = o.query;
  request.setup = std::move(setup);
  return request;
}

// What the program says on standard error, and the exit statuses that go
// with it. Messages are written whole; a failed write of a message changes
// nothing about the exit status that follows it.
class Messages {
 public:
  explicit Messages(const ProgramIo& io) : io_(io) {}

  void say(std::string_view text) const {
    (void)writeText(io_.err, io_.errFd, text, "standard error");
  }
  // A refused start: the message, status 2.
  int refuse(const base::Error& err) const {
    say(visibleText(err.text()) + "\n");
    return 2;
  }
  // A run that failed after it began: "vantrel: <error>", status 1.
  int failed(const base::Error& err, std::string_view suffix = "") const {
    say("vantrel: " + visibleText(err.text()) + std::string(suffix) + "\n");
    return 1;
  }

 private:
  const ProgramIo& io_;
};

// --version: the version on standard output.
int printVersion(const ProgramIo& io, const Messages& messages) {
  if (auto st =
          writeText(io.out, io.outFd, fmt::format("vantrel {}\n", kVersion), "standard output");
      !st)
    return messages.failed(st.error());
  return 0;
}

// List mode: the selected names on standard output. With --rerun-failed the
// last run's failures are looked up under the absolute test root, while the
// names are listed the same either way.
int listCases(const Options& o, const ProgramIo& io, const Messages& messages) {
  // A configuration a run would refuse is refused here too, so that a
  // listing does not vouch for a root that cannot run.
  SuiteConfig cfg;
  if (auto st = readSuiteConfig(o.testRoot, cfg); !st) return messages.refuse(st.error());
  auto selection = selectAndShard(o, o.testRoot, io.env);
  if (!selection) return messages.refuse(selection.error());
  if (!selection->shardNote.empty()) messages.say(selection->shardNote);
  std::string names;
  // One name per line, whatever bytes the file names hold; a case that runs
  // on a group of servers says how many after a space.
  CaseOptionRules rules;
  rules.testRoot = o.testRoot;
  CaseOptionsReader options(rules);
  for (const SelectedCase& c : selection->cases) {
    names += visibleName(c.name);
    if (const size_t n = instanceCount(options.forCase(c)); n > 1)
      names += fmt::format(" ({} servers)", n);
    names += "\n";
  }
  // A full disk or a closed pipe is a failed run, not a silent success.
  if (auto st = writeText(io.out, io.outFd, names, "standard output"); !st)
    return messages.failed(st.error());
  return 0;
}

// A case run whose shard holds no case: no error, since a fixed CI matrix may
// hold more shards than a small selection fills. Its report still says so.
int runEmptyShard(const CaseSetup& setup, const Messages& messages) {
  if (!setup.htmlFile.empty()) {
    const RunRecorder none(setup.started, 0);
    auto page = writeRunPage(setup, none, {},
                             runFacts(setup, 0, 0, {}, base::Clock::now() - setup.started, false));
    if (!page) return messages.failed(page.error());
  }
  if (setup.junitFile.empty()) return 0;
  auto written = writeJUnitReport(setup.junitFile, {}, {setup.startedWall, {}});
  if (!written)
    return messages.failed(base::wrapf(written.error(), "junit report: {}", written.error()));
  return 0;
}

// Query and case mode from the cancellation context on: the cases are
// selected, the run directory created, the run executed, and the directory
// removed after a fully successful run. After a failed run the directory
// stays for triage when it holds anything (the failed instances the workers
// kept), and goes when it is empty.
int run(RunRequest request, const std::string& runDirParent, Mode mode, const Options& o,
        const ProgramIo& io, const ExecuteFunc& execute, const Messages& messages) {
  // From here on SIGINT, SIGTERM and SIGHUP cancel the run instead of ending
  // the process, so the servers are stopped in order.
  request.ctx = base::Context::background().withCancel();
  auto watch = SignalWatch::start(request.ctx);
  if (!watch) return messages.refuse(watch.error());

  if (mode == Mode::kCases) {
    auto selection = selectAndShard(o, request.setup.testRoot, io.env);
    if (!selection) return messages.refuse(selection.error());
    if (o.rerunFailed && selection->selected == 0) {
      messages.say("nothing failed in the last run of " + visibleName(request.setup.testRoot) +
                   "\n");
      return 0;
    }
    if (!selection->shardNote.empty()) messages.say(selection->shardNote);
    request.setup.shard = std::string(base::trimSpace(selection->shardNote));
    if (selection->cases.empty()) return runEmptyShard(request.setup, messages);
    request.cases = std::move(selection->cases);
  }

  RunDirectory runDir;
  base::Status result = [&]() -> base::Status {
    VT_ASSIGN(runDir, createRunDir(runDirParent));
    request.runDir = runDir.path;
    VT_TRY(execute(request, io));
    // Only a fully successful run cleans up; otherwise the directory stays
    // for inspection.
    return base::removeTree(request.runDir);
  }();
  if (result) return 0;
  // A failed run keeps what its workers left for triage; a directory that
  // holds nothing is no help and goes (rmdir refuses any other).
  keepRunDirForTriage(runDir);
  bool kept = !request.runDir.empty();
  if (kept && ::rmdir(request.runDir.c_str()) == 0) kept = false;
  const base::Error& e = result.error();
  // errCasesFailed itself: the pool has already reported the cases.
  if (e.is(errCasesFailed()) && e.text() == errCasesFailed().text()) {
    if (kept) messages.say("kept for triage: " + visibleName(request.runDir) + "\n");
    return 1;
  }
  return messages.failed(e, kept ? " (run directory " + visibleName(request.runDir) + ")" : "");
}

}  // namespace

base::Status executeRun(const RunRequest& request, const ProgramIo& io) {
  // Selection never yields an empty list without an error, so an empty list
  // means query mode.
  if (request.cases.empty()) {
    return runQueryMode(request, io.out, io.err);
  }
  PoolEnvironment env{realBackend(), streamSink(io.err, "standard error"), DisplayMode{}};
  if (io.errFd >= 0) {
    io.err.flush();
    env.errorOutput = fdSink(io.errFd, "standard error");
    env.mode = detectDisplayMode(io.errFd, io.env);
  }
  // The certificate files are read once for the whole run; a file that
  // cannot be used, and servers that cannot be used, are named before the
  // run begins.
  RunRequest run = request;
  VT_TRY(prepareTlsContext(run.setup.tls));
  if (!run.servers.empty()) VT_TRY(prepareExternalRun(run, env));
  VT_TRY(env.errorOutput("run directory: " + run.runDir + "\n"));
  if (run.servers.empty()) VT_TRY(env.errorOutput(unconfinedNote()));
  env.backend = withServerAccess(std::move(env.backend), run.setup.tls);
  return runPool(run, env);
}

base::Status checkExecutable(const std::string& path) {
  const std::string what = "exec: " + base::quote(path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::systemError(what, errno);
  if (S_ISDIR(st.st_mode)) return base::systemError(what, EISDIR);
  // Checked with the effective ids, as exec itself would.
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0)
    return base::systemError(what, errno);
  return base::ok();
}

int runMain(const std::vector<std::string>& args, const ProgramIo& io, const ExecuteFunc& execute) {
  CaseSetup setup;
  setup.started = base::Clock::now();
  setup.startedWall = std::chrono::system_clock::now();
  const Messages messages(io);

  // Parse: help and parse errors end here.
  auto parsed = parseOptions(args);
  if (!parsed) {
    if (parsed.error().is(errHelp())) {
      messages.say(usageText());
      return 0;
    }
    // The mistake alone: a page of usage would bury it.
    messages.say(parsed.error().text() + "\nvantrel --help lists the options\n");
    return 2;
  }
  const Options& o = *parsed;
  if (o.version) return printVersion(io, messages);
  if (scriptModeRequested(o)) return runScriptMode(o, io);
  if (o.wasGiven("result")) return messages.refuse(base::Error("--result applies to --script"));
  const Mode mode = modeOf(o);
  // Validate the combinations; list mode then only selects.
  if (auto st = validate(o, mode); !st) return messages.refuse(st.error());
  if (mode == Mode::kList) return listCases(o, io, messages);
  // Plan the run, then select its cases and run it.
  std::string warnings, runDirParent;
  auto request = plan(o, mode, io.env, std::move(setup), warnings, runDirParent);
  if (!request) return messages.refuse(request.error());
  if (!warnings.empty()) messages.say(warnings);
  return run(std::move(*request), runDirParent, mode, o, io, execute, messages);
}

}  // namespace vantrel::driver
