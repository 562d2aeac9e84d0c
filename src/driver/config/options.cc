/*
 * Defines the command line once and uses that definition both to parse arguments and to print the
 * help. defineOptions ties every name to a field of an Options object; FlagSet::parse then writes
 * through those pointers as it meets the options and returns the remaining words, which become the
 * case selectors. The Options object must therefore stay in place while its FlagSet is in use, and
 * must hold its defaults before the flags are defined, since the help text is taken from them.
 */
#include "driver/config/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/text.h"

namespace vantrel::driver {
namespace {

// These carry just the reason; FlagSet::parse puts the option and the value in front.
base::Error parseError() { return base::Error("parse error"); }
base::Error rangeError() { return base::Error("value out of range"); }

bool decimalDigit(char c) { return c >= '0' && c <= '9'; }

// Binds the options to the fields of `o`. Checks that involve several options, such as --server
// with --dovrix, are not made here: parsing accepts the combination and checkServerOptions refuses
// it later.
void defineOptions(FlagSet& flags, Options& o) {
  flags.addString("case-list", &o.caseList,
                  "manifest of case names or suite directories, relative to test-root");
  flags.addDuration("case-timeout", &o.caseTimeout, "time limit per case attempt");
  flags.addInt("durations", &o.durations,
               "at the end, list the N slowest case runs with their durations (0 for all)");
  flags.addString("dovrix", &o.dovrix,
                  "path to the dovrix executable, which vantrel starts an instance of per worker "
                  "(or --server)");
  flags.addBool("fail-fast", &o.failFast,
                "after the first case that fails for good, start no more cases");
  flags.addList("filter", &o.filters,
                "run only the selected cases whose full name this regular expression finds (a "
                "plain word is a substring; repeatable: any one matches)");
  flags.addBool("ignore-trailing-space", &o.ignoreTrailingSpace,
                "ignore trailing spaces and tabs when comparing result lines");
  flags.addString("init-files", &o.initFiles,
                  "comma-separated SQL files to run on every new case instance");
  // Looked up as "j" in the given names, although the field is called workers.
  flags.addInt("j", &o.workers, "number of case workers");
  flags.addString("junit", &o.junit,
                  "write a JUnit XML report of the case run to this file (else to "
                  "$XML_OUTPUT_FILE when set)");
  flags.addString("html", &o.html, "write a self-contained HTML page of the case run to this file");
  flags.addBool("list-cases", &o.listCases, "print selected case names without running them");
  // Shares its vector with --filter, so patterns from both are gathered in command-line order. The
  // name recorded as given is the one typed: -k does not mark "filter" as given.
  flags.addList("k", &o.filters, "the same as --filter");
  flags.addList("parameter", &o.parameters, "dovrix parameter name=value (repeatable)");
  flags.addString("password", &o.password,
                  "case connection password (visible to other users: prefer --password-file or "
                  "$VANTREL_PASSWORD)");
  flags.addString("password-file", &o.passwordFile,
                  "file whose first line is the case connection password");
  flags.addString("query", &o.query, "SQL statement to execute");
  flags.addString("repeat", &o.repeat,
                  "run each selected case N times, or up to N times until it passes "
                  "(until-pass:N) or until it fails (until-fail:N); retries apply within each run");
  flags.addBool("rerun-failed", &o.rerunFailed,
                "run the cases that failed in the last run of this test root");
  flags.addInt("retries", &o.retries,
               "further attempts of a failed case on a new instance (0 for none)");
  flags.addBool("record", &o.record,
                "write the output of each case whose script runs to its end as its new "
                ".result (one attempt, no retry)");
  flags.addBool("run-disabled", &o.runDisabled,
                "run the cases that disabled.def or vantrel.yaml's disabled list skip");
  flags.addString("run-dir", &o.runDir,
                  "existing directory in which the run's directory for instance data is made "
                  "(default: a private directory under $TMPDIR or /tmp, or run-dir in "
                  "vantrel.yaml)");
  flags.addBool("strict-retries", &o.strictRetries,
                "fail the run when a case passed only after a retry");
  flags.addBool("get-server-public-key", &o.getServerPublicKey,
                "let caching_sha2_password ask the server for its RSA key when the connection "
                "is not private (plain TCP, or TLS without a certificate check)");
  // Kept as plain text here; checkServerOptions parses the addresses.
  flags.addList("server", &o.servers,
                "HOST:PORT ([ADDRESS]:PORT for IPv6) of a running server to run cases on instead "
                "of starting instances (repeatable: one per worker)");
  flags.addString("server-public-key", &o.serverPublicKey,
                  "PEM file of the server's RSA public key: caching_sha2_password seals the "
                  "password with it when the connection is not private");
  flags.addString("shard", &o.shard,
                  "run only shard I of N (I/N, I from 0), split by a hash of the case names; "
                  "without it TEST_TOTAL_SHARDS and TEST_SHARD_INDEX are honoured");
  flags.addInt("shards", &o.shards,
               "number of shards, with this shard's index in JOB_COMPLETION_INDEX");
  flags.addString("ssl-ca", &o.sslCa,
                  "PEM file of the authority that signed the server's certificate (verifies it)");
  flags.addString("ssl-cert", &o.sslCert, "PEM file of the client's certificate, with --ssl-key");
  flags.addString("ssl-key", &o.sslKey, "PEM file of the client's private key");
  // Any word is accepted at this point; tlsOptionsOf parses the mode.
  flags.addString("ssl-mode", &o.sslMode,
                  "TLS to the server: disabled, preferred, required, verify-ca or "
                  "verify-identity");
  flags.addString("test-root", &o.testRoot, "root containing cases, includes and vantrel.yaml");
  flags.addString("timings", &o.timings,
                  "file of case durations: run the longest cases first, and update it at the "
                  "end");
  flags.addString("user", &o.user, "case connection user");
  flags.addBool("version", &o.version, "print the version and exit");
  flags.addString("script", &o.script,
                  "run this one script file (- for standard input) on the --server and print its "
                  "output");
  flags.addString("result", &o.result, "with --script: write the output to this file instead");
}

}  // namespace

// One shared error that parse returns for a request for help, which lets a caller tell it from a
// real mistake.
const base::Error& errHelp() {
  static const base::Error help("flag: help requested");
  return help;
}

// Reads a whole decimal number with an optional sign: "+4" gives 4 and "-0" gives 0. Spaces, an
// empty string and a lone sign are refused, and so is a number outside the int64_t range.
base::Result<int64_t> parseFlagInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), decimalDigit))
    return base::Error("not a whole decimal number, such as 4");
  // A leading zero would be octal in other tools' reading; refusing it keeps
  // "010" from meaning 8 anywhere.
  if (digits.size() > 1 && digits[0] == '0') {
    // Builds the spelling to suggest: "-007" leads to "write -7". A text of zeros such as "000"
    // has no other digit to start from, so "0" is used.
    const size_t first = digits.find_first_not_of('0');
    const std::string_view plain =
        first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
    return base::errorf("leading zeros are not allowed, write {}{}", negative ? "-" : "", plain);
  }
  // Accumulate the magnitude; the negative range is one larger.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t value = 0;
  for (char c : digits) {
    const auto d = uint64_t(c - '0');
    // Tests before multiplying, so value * 10 + d cannot pass the limit. For a positive number
    // 922337203685477580 may still be followed by 7, which gives exactly the maximum; with 8 the
    // bound drops to 922337203685477579 and the number is refused.
    if (value > (limit - d) / 10) return rangeError();
    value = value * 10 + d;
  }
  // The magnitude may be 2^63, which does not fit int64_t, so one is taken off before the
  // conversion and again after negating: 5 becomes -4 - 1 = -5. Zero is handled apart because
  // value - 1 would wrap around.
  if (negative) return value == 0 ? int64_t(0) : int64_t(-int64_t(value - 1) - 1);
  return int64_t(value);
}

// Accepts just these spellings; "yes", "on" or "tRUE" is a parse error.
base::Result<bool> parseFlagBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
    return false;
  return parseError();
}

// Adding a name a second time replaces the earlier definition.
void FlagSet::add(std::string name, Flag flag) { flags_[std::move(name)] = std::move(flag); }

// The default shown in the help is the target's content at this moment, and an empty one is left
// out. The closure keeps the raw pointer, so the target must outlive the parsing. A repeated
// option overwrites the earlier value.
void FlagSet::addString(std::string name, std::string* target, std::string help) {
  Flag f;
  f.help = std::move(help);
  f.typeWord = "string";
  if (!target->empty()) f.defaultText = base::quote(*target);
  f.set = [target](std::string_view v) {
    *target = std::string(v);
    return base::ok();
  };
  add(std::move(name), std::move(f));
}

// Marks the flag as a switch, which parse treats differently: it may stand without a value. No
// type word is set, so the help shows the bare name.
void FlagSet::addBool(std::string name, bool* target, std::string help) {
  Flag f;
  f.help = std::move(help);
  f.isSwitch = true;
  if (*target) f.defaultText = "true";
  f.set = [target](std::string_view v) -> base::Status {
    VT_ASSIGN(bool b, parseFlagBool(v));
    *target = b;
    return base::ok();
  };
  add(std::move(name), std::move(f));
}

void FlagSet::addInt(std::string name, int64_t* target, std::string help) {
  Flag f;
  f.help = std::move(help);
  f.typeWord = "int";
  // A default of 0 is not shown, so where 0 has a meaning the help text has to say so.
  if (*target != 0) f.defaultText = std::to_string(*target);
  f.set = [target](std::string_view v) -> base::Status {
    // The number goes to a local first, so a value that cannot be read leaves the target as it
    // was.
    VT_ASSIGN(int64_t n, parseFlagInt(v));
    *target = n;
    return base::ok();
  };
  add(std::move(name), std::move(f));
}

void FlagSet::addDuration(std::string name, base::Duration* target, std::string help) {
  Flag f;
  f.help = std::move(help);
  f.typeWord = "duration";
  if (target->count() != 0) f.defaultText = base::formatDuration(*target);
  f.set = [target](std::string_view v) -> base::Status {
    // The duration reader's own wording is not shown: the reason says what
    // a duration looks like.
    auto d = base::parseDuration(v);
    if (!d) {
      // Digits alone are the likely slip, so the hint reuses them: "90" is answered with "such as
      // 90s or 90m".
      if (!v.empty() && std::all_of(v.begin(), v.end(), decimalDigit) && v != "0")
        return base::errorf("a duration needs a unit, such as {0}s or {0}m", v);
      return base::Error("not a duration, such as 90s, 10m or 1h30m (units ns, us, ms, s, m, h)");
    }
    *target = *d;
    return base::ok();
  };
  add(std::move(name), std::move(f));
}

// Appends where the other kinds overwrite, which is what makes an option repeatable. No default is
// shown.
void FlagSet::addList(std::string name, std::vector<std::string>* target, std::string help) {
  Flag f;
  f.help = std::move(help);
  f.typeWord = "value";
  f.set = [target](std::string_view v) {
    target->emplace_back(v);
    return base::ok();
  };
  add(std::move(name), std::move(f));
}

// Walks the arguments once, storing option values through the flags' set functions and returning
// the other words in order. It stops at the first error, and targets written before that keep
// their new values.
base::Result<std::vector<std::string>> FlagSet::parse(const std::vector<std::string>& args) {
  std::vector<std::string> positionals;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" and anything not starting with a dash are positionals;
    // options may follow them.
    if (arg.size() < 2 || arg[0] != '-') {
      positionals.push_back(arg);
      ++i;
      continue;
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    // The number of dashes is not kept, so "-filter x" and "--j 4" work too. Letters are not
    // bundled: "-j4" looks for an option named "j4".
    std::string name = arg.substr(dashes);
    // Refuses "---x", "-=x" and "--=x", which would otherwise give an odd or empty name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::errorf("bad flag syntax: {}", arg);
    }
    // From here on i points at the argument after the option, which is where a separate value is
    // read.
    ++i;
    bool hasValue = false;
    std::string value;
    // The "=" cannot be the first character of the name (refused above).
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Looked at after the lookup has failed, so a defined option named "help" or "h" would take
      // precedence.
      if (name == "help" || name == "h") return errHelp();
      return base::errorf("flag provided but not defined: {}{}", name.size() == 1 ? "-" : "--",
                          name);
    }
    Flag& flag = it->second;
    const std::string shown = (name.size() == 1 ? "-" : "--") + std::string(name);
    if (flag.isSwitch) {
      // A switch never takes the next argument as its value.
      if (!hasValue) value = "true";
      if (auto st = flag.set(value); !st) {
        return base::errorf("invalid boolean value {} for {}: {}", base::quote(value), shown,
                            st.error().text());
      }
    } else {
      if (!hasValue) {
        if (i == args.size()) return base::errorf("flag needs an argument: {}", shown);
        // Takes the next argument whatever it looks like, so "--retries -1" passes "-1" and
        // "--script -" passes "-".
        value = args[i++];
      }
      if (auto st = flag.set(value); !st) {
        return base::errorf("invalid value {} for flag {}: {}", base::quote(value), shown,
                            st.error().text());
      }
    }
    // Recorded once the value has been accepted. given_ answers whether an option was used at all,
    // while occurrences_ keeps the repeats in order, with "true" for a bare switch.
    given_.insert(name);
    occurrences_.emplace_back(name, value);
  }
  // Adds what follows "--", even words that begin with a dash. When the loop ran to the end, i
  // equals args.size() and nothing is added.
  positionals.insert(positionals.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return positionals;
}

// Renders two lines per option: the name with its type word, then the help text indented by a tab,
// with the default where one was recorded.
std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    // One-letter options take one dash (-j 4), the others two.
    out += (name.size() == 1 ? "  -" : "  --") + name;
    if (!flag.typeWord.empty()) out += " " + flag.typeWord;
    out += "\n    \t" + flag.help;
    if (!flag.defaultText.empty()) out += " (default " + flag.defaultText + ")";
    out += "\n";
  }
  return out;
}

// The flags write straight into `o`, so they have to be defined before parse runs; the given names
// and occurrences are copied afterwards, when they are complete.
base::Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  FlagSet flags;
  defineOptions(flags, o);
  VT_ASSIGN(o.selectors, flags.parse(args));
  o.given = flags.given();
  o.occurrences = flags.occurrences();
  return o;
}

std::string usageText() {
  // A fresh object, so the help shows the built-in defaults and not what the user has typed.
  Options o;
  FlagSet flags;
  defineOptions(flags, o);
  return "Usage: vantrel (--dovrix /path/to/dovrix | --server HOST:PORT) [--run-dir DIR] [-j N] "
         "[CASE ...]\n"
         "Select cases by name, suite/ or pattern (suite.*). Without selectors, discover all "
         "cases.\n"
         "Examples:\n"
         "  vantrel --dovrix /path/to/dovrix --run-dir /data/test -j 12\n"
         "  vantrel --dovrix /path/to/dovrix --run-dir /data/test alias2 trx.tsc\n"
         "  vantrel --dovrix /path/to/dovrix --run-dir /data/test 'inv.*' --fail-fast\n"
         "  vantrel --dovrix /path/to/dovrix --run-dir /data/test --rerun-failed\n"
         "  vantrel --dovrix /path/to/dovrix --run-dir /data/test --query 'SELECT 1'\n"
         "  vantrel --server db.example:3306 --password-file pw --ssl-ca ca.pem --run-dir "
         "/data/test\n"
         "Options:\n" +
         flags.defaults();
}

}  // namespace vantrel::driver
