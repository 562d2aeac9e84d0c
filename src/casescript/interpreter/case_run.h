// The case entry: one test case run against a running server instance, and
// the initialisation files of a new instance.
//
// `run` creates the case's output file and temporary directory, opens the
// "default" session over TCP, runs the suite's session SQL, runs the test
// script through a fresh interpreter and compares what it wrote with the
// expected result line by line. Its outcome is an error value the worker
// sorts by kind: none (pass), a ResultMismatch (the output file is then left
// for the caller to keep as a reject), a SkipError, a ScriptError, a
// ServerError or any other failure. Except on a mismatch the output file is
// gone when `run` returns.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "casescript/files/case_sandbox.h"
#include "casescript/interpreter/requirement_rules.h"
#include "casescript/interpreter/server_control.h"
#include "casescript/results/result_options.h"
#include "casescript/script/memory_budget.h"
#include "mysql/settings.h"

namespace vantrel::casescript {

struct CaseRequest {
  // For the case's connections: user, password, database "test", several
  // statements per text. `run` connects over TCP to 127.0.0.1:`port`, or,
  // when these settings are TCP already (a server that runs already),
  // where they point.
  mysql::ConnectionSettings settings;
  std::string port;  // the instance's SQL port, as text
  std::string testRoot;
  std::string testFile;
  std::string resultFile;
  std::string outputFile;  // must not exist yet
  std::string sessionSql;  // the suite's session SQL; empty for none
  ResultOptions options;
  // Echo connection commands from the first line on, as if the script began
  // with enable_connect_log (a suite convention; off by default).
  bool connectLog = false;
  // Write the result sets of a multi-result statement (CALL, EXECUTE, texts
  // with several statements) one after the other, each with its heading and
  // rows, instead of holding every data line until all headings are out.
  bool setBySetResults = false;
  // Print a system variable's session tracker as "-- name: value" on one line
  // instead of a line for the name and one for the value.
  bool variablesOnOneLine = false;
  // Let enable_/disable_ info, metadata and session_track_info take "ONCE"
  // (the change lasts for the next statement) instead of ignoring it.
  bool displaySwitchesOnce = false;
  // The most bytes one text the script builds, or one result a statement
  // keeps, may hold (memory-budget in vantrel.yaml).
  size_t memoryBudget = kDefaultMemoryBudget;
  // Includes whose sourcing needs a condition (requirement_rules.h).
  std::vector<RequirementRule> requirements;
  // The server's file area, for the case's sandbox (none when empty).
  ServerArea serverArea;
  // Variables a suite's scripts expect from their test harness (name and
  // value), defined after the built-in ones; empty unless the suite asks.
  std::vector<std::pair<std::string, std::string>> harnessVariables;
  // The file that receives the standard error of the case's shell and perl
  // steps, emptied when the case starts; none when empty.
  std::string stepLog;
  // Stops and restarts the server for shutdown_server and the expect file;
  // null when the run cannot restart its server. Not owned.
  ServerControl* serverControl = nullptr;
};

base::Status run(const base::Context& ctx, const CaseRequest& request);

// Runs each initialisation file, in order, on a new session of its own.
// Errors: the read or connection error unchanged; "%s: line %d: %w" for a
// failed statement, read or sleep; "%s: invalid delimiter at line %d".
base::Status initialize(const base::Context& ctx, const mysql::ConnectionSettings& settings,
                        const std::vector<std::string>& files);

}  // namespace vantrel::casescript
