// Command-line options of vantrel.
//
// Options are written the way Go's flag package reads them, because users of
// the tool already type them that way: one or two dashes, the value after "="
// or as the next argument, switches without a value, integers in the usual
// numbers in decimal, durations such as 90s or 1h30m. Options and positional
// case selectors may come in any order; "--" ends the options, and every
// argument after it is a selector.
// The usage output is generated from the option definitions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace vantrel::driver {

// The error returned by FlagSet::parse for -h, -help, --h and --help (when no
// option of that name is defined). Recognised by identity: err.is(errHelp()).
const base::Error& errHelp();

// A set of named options and the parser for them.
class FlagSet {
 public:
  // Each add* binds an option to `target`, whose value at the time of the call
  // is the default shown by the usage output (unless it is the zero value).
  void addString(std::string name, std::string* target, std::string help);
  void addBool(std::string name, bool* target, std::string help);
  void addInt(std::string name, int64_t* target, std::string help);
  void addDuration(std::string name, base::Duration* target, std::string help);
  // A repeatable text option: every occurrence appends its value.
  void addList(std::string name, std::vector<std::string>* target, std::string help);

  // Parses `args` (the program name excluded) and returns the positional
  // arguments. Errors: errHelp() for the help names; otherwise an error whose
  // text is the one-line parse message, e.g. "flag needs an argument: -j" or
  // `invalid value "x" for flag -j: not a whole decimal number, such as 4`.
  base::Result<std::vector<std::string>> parse(const std::vector<std::string>& args);

  // Names of the options present on the command line, whatever their value.
  const std::set<std::string>& given() const { return given_; }
  // Every option occurrence in command-line order: its name and its value
  // ("true" for a switch given without one).
  const std::vector<std::pair<std::string, std::string>>& occurrences() const {
    return occurrences_;
  }

  // The two-line entry of every option, in lexical order of the names.
  std::string defaults() const;

 private:
  struct Flag {
    std::string help;
    std::string typeWord;     // empty for switches
    std::string defaultText;  // empty when the default is the zero value
    bool isSwitch = false;
    // Sets the value; the error text is the reason ("parse error", ...).
    std::function<base::Status(std::string_view)> set;
  };
  void add(std::string name, Flag flag);

  std::map<std::string, Flag> flags_;  // ordered: the usage lists names lexically
  std::set<std::string> given_;
  std::vector<std::pair<std::string, std::string>> occurrences_;
};

// Parses a decimal integer with an optional sign. Errors: "not a whole
// decimal number, such as 4", "leading zeros are not allowed, write N" and
// "value out of range".
base::Result<int64_t> parseFlagInt(std::string_view s);

// Parses a switch value: 1, t, T, true, TRUE, True and their false forms.
base::Result<bool> parseFlagBool(std::string_view s);

// The options of vantrel after parsing.
struct Options {
  std::string caseList;
  base::Duration caseTimeout = std::chrono::minutes(10);
  std::string dovrix;
  std::vector<std::string> filters;  // --filter and -k
  bool ignoreTrailingSpace = false;
  std::string initFiles;
  int64_t workers = 1;  // -j
  bool listCases = false;
  std::vector<std::string> parameters;
  std::string password;
  std::string passwordFile;
  std::string query = "SELECT 1";
  std::string runDir;
  std::string testRoot = ".";
  std::string user = "root";
  // Running servers to use instead of instances (--server HOST:PORT).
  std::vector<std::string> servers;
  // TLS to the server.
  std::string sslMode = "preferred";
  std::string sslCa;
  std::string sslCert;
  std::string sslKey;
  std::string serverPublicKey;
  bool getServerPublicKey = false;
  // Continuous-integration options.
  std::string junit;
  std::string html;
  bool record = false;
  std::string shard;
  int64_t shards = 0;
  std::string timings;
  // The daily loop.
  int64_t retries = 1;
  bool strictRetries = false;
  bool failFast = false;
  bool rerunFailed = false;
  bool runDisabled = false;
  std::string repeat = "1";  // N, until-pass:N or until-fail:N (repeat_plan.h)
  int64_t durations = 0;     // with --durations: the slowest this many (0 all) at the end
  bool version = false;
  // One-script mode (script_mode.h).
  std::string script;
  std::string result;

  // Positional case selectors.
  std::vector<std::string> selectors;
  // Names of the options given on the command line.
  std::set<std::string> given;
  // The options as given, in order (FlagSet::occurrences).
  std::vector<std::pair<std::string, std::string>> occurrences;

  bool wasGiven(const std::string& name) const { return given.count(name) != 0; }
};

// Parses vantrel's command line (without the program name). Errors as for
// FlagSet::parse.
base::Result<Options> parseOptions(const std::vector<std::string>& args);

// The complete usage output: the fixed introduction and the option entries.
std::string usageText();

}  // namespace vantrel::driver
