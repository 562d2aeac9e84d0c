// The per-run settings that every case attempt works from.
//
// Filled once by the program's start-up from the command line and the suite
// configuration file; the workers share it and only read it.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "casescript/interpreter/requirement_rules.h"
#include "casescript/results/result_options.h"
#include "casescript/script/memory_budget.h"
#include "driver/config/case_timings.h"
#include "driver/config/suite_config.h"
#include "driver/config/tls_options.h"
#include "driver/state/state_check.h"

namespace vantrel::driver {

struct CaseSetup {
  std::vector<std::string> parameters;  // server parameters name=value, in command-line order
  base::Duration timeout{};             // limit of one case attempt
  std::string testRoot;                 // absolute and clean
  base::TimePoint started{};            // when the program started
  // The switches below are filled in case mode only.
  casescript::ResultOptions compare;
  std::map<std::string, int> suiteScoreDecimals;   // suite key → score precision
  std::map<std::string, std::string> sessionInit;  // suite key → SQL run at case start
  std::vector<std::string> files;                  // absolute paths of the init files
  std::string user;
  std::string password;
  // System-variable trackers as "-- name: value".
  bool variablesOnOneLine = false;
  // enable_/disable_ info, metadata and session_track_info take ONCE.
  bool displaySwitchesOnce = false;
  TlsOptions tls;                          // TLS of every connection to the server
  std::string initDatabase = "tirnavale";  // where the init files run (init-database)
  bool connectLog = false;                 // echo connection commands from the start
  bool setBySetResults = false;            // multi-result statements written set by set
  size_t memoryBudget = casescript::kDefaultMemoryBudget;  // per case, see memory_budget.h
  uint64_t keptFailedSize = kDefaultKeptFailedSize;        // per run, see KeptSpace
  std::vector<std::string> serverFiles;  // test-root folders copied into each server's file area
  bool harnessVariables = false;         // MYSQLTEST_VARDIR and its fellows in scripts
  // Continuous-integration features, all off unless asked for.
  bool record = false;      // outputs of cases that ran to the end become their results
  std::string junitFile;    // where the JUnit report goes; empty for none
  std::string htmlFile;     // where the HTML page of the run goes; empty for none
  std::string runCommand;   // the run's command line as shell words, for the HTML page
  std::string shard;        // "I/N: x of y selected cases" when sharded, for the HTML page
  std::string timingsFile;  // where case durations are kept; empty for none
  CaseTimings timings;      // the durations read from timingsFile at the start
  std::chrono::system_clock::time_point startedWall{};  // wall-clock start, for reports
  // The daily loop.
  int retries = 1;             // attempts after the first failed one (none in record mode)
  bool strictRetries = false;  // a pass after a retry fails the run
  bool failFast = false;       // after the first final failure, start no more cases
  RepeatPlan repeat;           // runs of every selected case (repeat_plan.h)
  int64_t durations = -1;      // list this many slowest runs at the end (0 all, -1 none)
  std::string rerunStateFile;  // where the failed cases' names are kept; empty for none
  std::string rerunCommand;    // the program and options as shell words, for "rerun with:"
  // Per-case server options and disabled cases (case_options.h).
  std::vector<std::string> caseDefaultOptions;  // dovrix form, for every case
  std::map<std::string, std::string> disabled;  // case name → reason
  bool runDisabled = false;                     // run disabled cases too
  // Includes whose sourcing requires a condition (requirement_rules.h).
  std::vector<casescript::RequirementRule> requirements;
  // What cases leave behind on their instance; off unless the suite
  // configuration (whose default is fail) fills it.
  StateCheckSettings stateCheck;
};

}  // namespace vantrel::driver
