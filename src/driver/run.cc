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
#include "driver/config_checks.h"
#include "driver/junit_report.h"
#include "driver/options.h"
#include "driver/progress_display.h"
#include "driver/query_mode.h"
#include "driver/rerun_state.h"
#include "driver/run_directory.h"
#include "driver/sharding.h"
#include "driver/signals.h"
#include "driver/suite_config.h"
#include "driver/visible_text.h"
#include "driver/worker_pool.h"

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
  setup.connectLog = cfg.connectLog;
  setup.setBySetResults = cfg.setBySetResults;
  setup.memoryBudget = cfg.memoryBudget;
  // The file's parameters come first, so that a --parameter of the same name
  // replaces them when the instance merges the list.
  setup.parameters.insert(setup.parameters.begin(), cfg.parameters.begin(), cfg.parameters.end());
}

// The shard that the options or the environment ask for, if any.
base::Result<std::optional<Shard>> requestedShard(const Options& o, const EnvLookup& env) {
  ShardRequest req;
  if (o.wasGiven("shard")) req.shard = o.shard;
  if (o.wasGiven("shards")) req.shards = o.shards;
  return resolveShard(req, env);
}

// The selected cases of `shard` (all of them without one), and the line that
// tells how many of the selection the shard holds.
std::vector<SelectedCase> shardCases(std::vector<SelectedCase> cases,
                                     const std::optional<Shard>& shard, std::string& note) {
  if (!shard) return cases;
  std::vector<SelectedCase> mine = casesOfShard(cases, *shard);
  note = fmt::format("shard {}/{}: {} of {} selected cases{}\n", shard->index, shard->count,
                     mine.size(), cases.size(), mine.empty() ? ", nothing to run" : "");
  return mine;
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
  if (o.wasGiven("timings")) {
    if (o.timings.empty()) return base::Error("--timings needs a file name");
    setup.timingsFile = o.timings;
    VT_ASSIGN(setup.timings, readTimingsFile(o.timings));
  }
  return base::ok();
}

// The cases that failed in the last run of the test root, in the order they
// were listed there; names no longer found are left out. An empty list
// means nothing failed.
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
// --rerun-failed, else the selectors. A case without a .result is selected
// (and fails in the run with a hint to --record).
base::Result<std::vector<SelectedCase>> chooseCases(const Options& o, const std::string& testRoot,
                                                    const EnvLookup& env) {
  if (!o.rerunFailed) return selectCases(testRoot, o.selectors, o.caseList, true);
  if (!o.selectors.empty() || o.wasGiven("case-list"))
    return base::Error(
        "--rerun-failed chooses the cases itself: leave out case names and --case-list");
  return lastFailedCases(testRoot, env);
}

}  // namespace

const base::Error& errCasesFailed() {
  static const base::Error failed("cases failed");
  return failed;
}

base::Status executeRun(const RunRequest& request, const ProgramIo& io) {
  // Selection never yields an empty list without an error, so an empty list
  // means query mode.
  if (request.cases.empty()) {
    return runQueryMode(request.ctx, request.executable, request.runDir, request.query,
                        request.setup.parameters, io.out, io.err);
  }
  PoolEnvironment env{realBackend(), streamSink(io.err, "standard error"), DisplayMode{}};
  if (io.errFd >= 0) {
    io.err.flush();
    env.errorOutput = fdSink(io.errFd, "standard error");
    env.mode = detectDisplayMode(io.errFd, io.env);
  }
  VT_TRY(env.errorOutput("run directory: " + request.runDir + "\n"));
  return runPool(request.ctx, request.executable, request.runDir, request.workers, request.cases,
                 request.setup, env);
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

  // Messages are written whole; a failed write of a message changes nothing
  // about the exit status that follows it.
  auto say = [&](std::string_view text) {
    (void)writeText(io.err, io.errFd, text, "standard error");
  };
  auto parsed = parseOptions(args);
  if (!parsed) {
    if (parsed.error().is(errHelp())) {
      say(usageText());
      return 0;
    }
    say(parsed.error().text() + "\n" + usageText());
    return 2;
  }
  const Options& o = *parsed;
  auto fatal = [&](std::string_view message) {
    say(visibleText(message) + "\n");
    return 2;
  };
  if (o.version) {
    if (auto st =
            writeText(io.out, io.outFd, fmt::format("vantrel {}\n", kVersion), "standard output");
        !st)
      return 1;
    return 0;
  }
  const bool caseListGiven = o.wasGiven("case-list");
  const bool queryMode = o.wasGiven("query");
  const bool caseRunOptions = o.wasGiven("junit") || o.wasGiven("record") || o.wasGiven("timings");

  // List mode needs nothing but the selection: no executable, no
  // configuration, no run directory.
  if (o.listCases) {
    if (queryMode || (caseListGiven && (o.caseList.empty() || !o.selectors.empty())))
      return fatal("--list-cases requires a case selection or no selectors for all cases");
    if (caseRunOptions) return fatal("--junit, --record and --timings apply to case runs");
    auto shard = requestedShard(o, io.env);
    if (!shard) return fatal(shard.error().text());
    if (auto st = touchShardStatusFile(io.env); !st) return fatal(st.error().text());
    std::string root = o.testRoot;
    if (o.rerunFailed) {
      // The state is kept under the absolute root; list mode shows the paths
      // as given, so only the lookup uses it.
      auto absolute = base::absPath(o.testRoot);
      if (!absolute) return fatal(absolute.error().text());
      root = *absolute;
    }
    auto cases = chooseCases(o, root, io.env);
    if (!cases) return fatal(cases.error().text());
    std::string note;
    std::vector<SelectedCase> listed = shardCases(std::move(*cases), *shard, note);
    if (!note.empty()) say(note);
    std::string names;
    for (const SelectedCase& c : listed) names += c.name + "\n";
    // A full disk or a closed pipe is a failed run, not a silent success.
    if (auto st = writeText(io.out, io.outFd, names, "standard output"); !st) {
      say("vantrel: " + visibleText(st.error().text()) + "\n");
      return 1;
    }
    return 0;
  }

  if (o.dovrix.empty())
    return fatal(
        "--dovrix is required: name the server executable, such as --dovrix /path/to/dovrix");
  auto executable = base::absPath(o.dovrix);
  if (!executable) return fatal(executable.error().text());
  if (auto st = checkExecutable(*executable); !st) return fatal(st.error().text());
  if (o.runDir.empty()) {
    return fatal(
        "--run-dir is required: name an existing directory for the instances' data, such as "
        "--run-dir /tmp");
  }
  if (auto st = checkRunDirectory(o.runDir); !st) return fatal(st.error().text());
  if (caseListGiven && (o.caseList.empty() || !o.selectors.empty()))
    return fatal("provide a nonempty --case-list or positional selectors");
  if (queryMode && (o.wasGiven("init-files") || o.wasGiven("user") || o.wasGiven("password")))
    return fatal("--init-files, --user and --password apply to cases");
  if (queryMode && (caseRunOptions || o.wasGiven("shard") || o.wasGiven("shards")))
    return fatal("--junit, --record, --shard, --shards and --timings apply to cases");
  if (auto st = checkNumbers(o, queryMode); !st) return fatal(st.error().text());

  auto testRoot = base::absPath(o.testRoot);
  if (!testRoot) return fatal(testRoot.error().text());
  setup.parameters = o.parameters;
  setup.timeout = o.caseTimeout;
  setup.testRoot = *testRoot;
  if (!queryMode) {
    SuiteConfig cfg;
    if (auto st = readSuiteConfig(setup.testRoot, cfg); !st) return fatal(st.error().text());
    applyConfig(o, std::move(cfg), setup);
    if (auto st = checkInitFiles(setup.files); !st) return fatal(st.error().text());
    if (auto st = applyCiOptions(o, io.env, setup); !st) return fatal(st.error().text());
    setup.retries = int(o.retries);
    setup.strictRetries = o.strictRetries;
    setup.failFast = o.failFast;
    setup.repeat = int(o.repeat);
    setup.rerunCommand = rerunCommand(o);
    // Without a state directory there is nothing to keep; --rerun-failed
    // reports that itself.
    if (auto state = rerunStatePath(setup.testRoot, io.env)) setup.rerunStateFile = *state;
  }
  std::optional<Shard> shard;
  if (!queryMode) {
    auto requested = requestedShard(o, io.env);
    if (!requested) return fatal(requested.error().text());
    shard = *requested;
    if (auto st = touchShardStatusFile(io.env); !st) return fatal(st.error().text());
  }

  // From here on SIGINT, SIGTERM and SIGHUP cancel the run instead of ending
  // the process, so the servers are stopped in order.
  RunRequest request;
  request.ctx = base::Context::background().withCancel();
  auto watch = SignalWatch::start(request.ctx);
  if (!watch) return fatal(watch.error().text());

  if (!queryMode) {
    auto selected = chooseCases(o, setup.testRoot, io.env);
    if (!selected) return fatal(selected.error().text());
    if (o.rerunFailed && selected->empty()) {
      say("nothing failed in the last run of " + visibleName(setup.testRoot) + "\n");
      return 0;
    }
    std::string note;
    request.cases = shardCases(std::move(*selected), shard, note);
    if (!note.empty()) say(note);
    // An empty shard is no error: a fixed CI matrix may hold more shards
    // than a small selection fills. Its report still says so.
    if (request.cases.empty()) {
      if (setup.junitFile.empty()) return 0;
      auto written = writeJUnitReport(setup.junitFile, {}, {setup.startedWall, {}});
      if (!written) {
        say("vantrel: junit report: " + visibleText(written.error().text()) + "\n");
        return 1;
      }
      return 0;
    }
  }
  request.executable = *executable;
  request.workers = o.workers;
  request.query = o.query;
  request.setup = std::move(setup);

  base::Status result = [&]() -> base::Status {
    VT_ASSIGN(request.runDir, createRunDir(o.runDir));
    VT_TRY(execute(request, io));
    // Only a fully successful run cleans up; otherwise the directory stays
    // for inspection.
    return base::removeTree(request.runDir);
  }();
  if (!result) {
    // A failed run keeps what its workers left for triage; a directory that
    // holds nothing is no help and goes (rmdir refuses any other).
    bool kept = !request.runDir.empty();
    if (kept && ::rmdir(request.runDir.c_str()) == 0) kept = false;
    const base::Error& e = result.error();
    // errCasesFailed itself: the pool has already reported the cases.
    bool onlyCasesFailed = e.is(errCasesFailed()) && e.text() == errCasesFailed().text();
    if (!onlyCasesFailed) {
      const std::string where = kept ? " (run directory " + visibleName(request.runDir) + ")" : "";
      say("vantrel: " + visibleText(e.text()) + where + "\n");
    } else if (kept) {
      say("kept for triage: " + visibleName(request.runDir) + "\n");
    }
    return 1;
  }
  return 0;
}

}  // namespace vantrel::driver
