#include "driver/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.h"
#include "base/temp_dirs.h"
#include "base/text.h"
#include "driver/options.h"
#include "driver/query_mode.h"
#include "driver/run_directory.h"
#include "driver/signals.h"
#include "driver/suite_config.h"
#include "driver/worker_pool.h"

namespace vantrel::driver {
namespace {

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
}

}  // namespace

const base::Error& errCasesFailed() {
  static const base::Error failed("cases failed");
  return failed;
}

base::Status executeRun(const base::Context& ctx, const std::string& executable,
                        const std::string& runDir, int64_t workers, const std::string& query,
                        const std::vector<SelectedCase>& cases, const CaseSetup& setup,
                        std::ostream& err) {
  // Selection never yields an empty list without an error, so an empty list
  // means query mode.
  if (cases.empty()) return runQueryMode(ctx, executable, runDir, query, setup.parameters);
  err << "run directory: " << runDir << "\n";
  err.flush();
  return runPool(ctx, executable, runDir, workers, cases, setup);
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

int runMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const ExecuteFunc& execute) {
  CaseSetup setup;
  setup.started = base::Clock::now();

  auto parsed = parseOptions(args);
  if (!parsed) {
    if (parsed.error().is(errHelp())) {
      err << usageText();
      return 0;
    }
    err << parsed.error().text() << "\n" << usageText();
    return 2;
  }
  const Options& o = *parsed;
  auto fatal = [&](std::string_view message) {
    err << message << "\n";
    return 2;
  };
  const bool caseListGiven = o.wasGiven("case-list");
  const bool queryMode = o.wasGiven("query");

  // List mode needs nothing but the selection: no executable, no
  // configuration, no run directory.
  if (o.listCases) {
    if (queryMode || (caseListGiven && (o.caseList.empty() || !o.selectors.empty())))
      return fatal("--list-cases requires a case selection or no selectors for all cases");
    auto cases = selectCases(o.testRoot, o.selectors, o.caseList);
    if (!cases) return fatal(cases.error().text());
    for (const SelectedCase& c : *cases) out << c.name << "\n";
    out.flush();
    return 0;
  }

  if (o.dovrix.empty()) return fatal("--dovrix is required");
  auto executable = base::absPath(o.dovrix);
  if (!executable) return fatal(executable.error().text());
  if (auto st = checkExecutable(*executable); !st) return fatal(st.error().text());
  if (o.runDir.empty()) return fatal("--run-dir is required");
  if (caseListGiven && (o.caseList.empty() || !o.selectors.empty()))
    return fatal("provide a nonempty --case-list or positional selectors");
  if (queryMode && (o.wasGiven("init-files") || o.wasGiven("user") || o.wasGiven("password")))
    return fatal("--init-files, --user and --password apply to cases");
  if (o.caseTimeout.count() <= 0 || o.workers <= 0 ||
      (queryMode && (o.workers != 1 || !o.selectors.empty() || caseListGiven))) {
    err << usageText();
    return 2;
  }

  auto testRoot = base::absPath(o.testRoot);
  if (!testRoot) return fatal(testRoot.error().text());
  setup.parameters = o.parameters;
  setup.timeout = o.caseTimeout;
  setup.testRoot = *testRoot;
  if (!queryMode) {
    SuiteConfig cfg;
    if (auto st = readSuiteConfig(setup.testRoot, cfg); !st) return fatal(st.error().text());
    applyConfig(o, std::move(cfg), setup);
  }

  // From here on SIGINT and SIGTERM cancel the run instead of ending the
  // process, so the servers are stopped in order.
  base::Context ctx = base::Context::background().withCancel();
  auto watch = SignalWatch::start(ctx);
  if (!watch) return fatal(watch.error().text());

  std::vector<SelectedCase> cases;
  if (!queryMode) {
    auto selected = selectCases(setup.testRoot, o.selectors, o.caseList);
    if (!selected) return fatal(selected.error().text());
    cases = std::move(*selected);
  }

  std::string runDir;
  base::Status result = [&]() -> base::Status {
    VT_ASSIGN(runDir, createRunDir(o.runDir));
    VT_TRY(execute(ctx, *executable, runDir, o.workers, o.query, cases, setup, err));
    // Only a fully successful run cleans up; otherwise the directory stays
    // for inspection.
    return base::removeTree(runDir);
  }();
  if (!result) {
    const base::Error& e = result.error();
    // errCasesFailed itself: the pool has already reported the cases.
    bool onlyCasesFailed = e.is(errCasesFailed()) && e.text() == errCasesFailed().text();
    if (!onlyCasesFailed) err << "vantrel: " << e.text() << " (run directory " << runDir << ")\n";
    err.flush();
    return 1;
  }
  return 0;
}

}  // namespace vantrel::driver
