// The suite configuration file, vantrel.yaml in the test root.
//
// It holds settings shared by every case under the root: the connection user
// and password, SQL files run on every new instance, the trailing-space
// comparison switch, score-column precision (overall and per suite) and SQL
// run at the start of every case of a suite. The file is optional; a missing
// or empty file means the defaults.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "casescript/interpreter/requirement_rules.h"
#include "casescript/script/memory_budget.h"
#include "driver/config/repeat_plan.h"
#include "driver/state/state_check_config.h"

namespace vantrel::driver {

// What the failed attempts of one run keep at most unless kept-failed-size
// says otherwise: a few dozen instances.
inline constexpr uint64_t kDefaultKeptFailedSize = uint64_t{1} << 30;

// The file's content. Per-suite maps are keyed by the part of a case name
// before its first "." (the whole name when it has none), matched exactly.
struct SuiteConfig {
  int64_t scoreDecimals = 0;                          // score-result-decimals
  std::map<std::string, int64_t> suiteScoreDecimals;  // suite-score-result-decimals
  std::map<std::string, std::string> sessionInit;     // suite-session-sql
  std::string user = "root";                          // user
  std::string password;                               // password
  std::vector<std::string> initFiles;                 // init-files, as written
  std::string initDatabase = "tirnavale";             // init-database: where init files run
  // shared-server: the cases may share one --server, several workers on it.
  bool sharedServer = false;
  bool ignoreTrailingSpace = false;  // ignore-trailing-space
  // Conventions of expected results written by other tools:
  bool connectLog = false;       // connect-log: echo connection commands from the start
  bool setBySetResults = false;  // multi-result-sets: "set-by-set" (default "held")
  // variable-trackers: "one-line" (default "two-lines").
  bool variablesOnOneLine = false;
  // display-switches-once: enable_/disable_ info, metadata and
  // session_track_info take ONCE (default: ONCE ignored, the change lasts).
  bool displaySwitchesOnce = false;
  // parameters: server parameters name=value, applied before the command
  // line's --parameter values (which win on a repeated name).
  std::vector<std::string> parameters;
  // memory-budget: the most one text a case's script builds, or one result a
  // statement keeps, may hold.
  size_t memoryBudget = casescript::kDefaultMemoryBudget;
  // kept-failed-size: the most the instance directories that failed
  // attempts keep for triage may take in one run; past it they go.
  uint64_t keptFailedSize = kDefaultKeptFailedSize;
  // case-default-options: server options in option-file form ("--name",
  // "--name=value") given to every case unless its own options set the same
  // thing; kept in dovrix form.
  std::vector<std::string> caseDefaultOptions;
  // disabled: case name → reason; such cases are skipped unless
  // --run-disabled.
  std::map<std::string, std::string> disabled;
  // requirements: includes whose sourcing needs a condition checked by a
  // query (include, query, skip).
  std::vector<casescript::RequirementRule> requirements;
  // server-files: folders of the test root copied into every server's file
  // area; unset means the test root's std_data folder when there is one.
  std::optional<std::vector<std::string>> serverFiles;
  // harness-variables: define MYSQLTEST_VARDIR and its fellows in scripts.
  bool harnessVariables = false;
  // html: where the HTML page of every case run goes, relative to the test
  // root; --html wins.
  std::string html;
  // The daily loop's run settings; the command line's options win.
  std::string runDir;                // run-dir: where run directories go, relative to the root
  std::optional<int64_t> durations;  // durations: list this many slowest runs (0 all)
  std::optional<RepeatPlan> repeat;  // repeat: N, until-pass:N or until-fail:N
  // check-state, check-state-queries, check-state-exclude, check-state-restore
  // (state_check_config.h).
  StateCheckSettings stateCheck{kDefaultStateCheckMode, {}, {}, false};
};

// Largest vantrel.yaml accepted, in bytes.
inline constexpr size_t kMaxSuiteConfigSize = 1 << 20;

// Fills `dest` with the defaults overlaid by <testRoot>/vantrel.yaml.
// A missing file, an empty one or one holding only comments gives the
// defaults. Only a regular file is read (a FIFO or a link to a device is
// refused at once), and at most kMaxSuiteConfigSize bytes of it. Errors: an
// open or read error naming the path (unchanged); "read <path>: not a regular
// file"; "read <path>: larger than 1048576 bytes";
// "vantrel.yaml: <reason>" for syntax errors, unknown or repeated keys and
// values of the wrong type, the reason naming the line and the key or value;
// "vantrel.yaml: score-result-decimals must be between 0 and 15";
// "vantrel.yaml: score precision for %s must be between 0 and 15";
// "vantrel.yaml: line %d: invalid dovrix parameter %q, expected name=value";
// "vantrel.yaml: expected a single YAML document";
// "vantrel.yaml: line %d: init-database must name a database";
// "vantrel.yaml: line %d: multi-result-sets must be \"held\" or \"set-by-set\"";
// "vantrel.yaml: line %d: variable-trackers must be \"two-lines\" or \"one-line\"";
// "vantrel.yaml: line %d: memory-budget must be a size such as 512MiB or 2GiB
// (at least 1MiB), not %s"; "vantrel.yaml: line %d: server-files entry %q
// must name a folder below the test root" (or "collides with the server's
// own %s folder").
base::Status readSuiteConfig(const std::string& testRoot, SuiteConfig& dest);

// Decodes the configuration from the file's text; readSuiteConfig without the
// file access. Same errors apart from open and read errors.
base::Status parseSuiteConfig(const std::string& text, SuiteConfig& dest);

// The key that selects a case's per-suite settings: its name up to the first ".".
std::string suiteKey(const std::string& caseName);

}  // namespace vantrel::driver
