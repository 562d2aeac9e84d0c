/*
 * Loads vantrel.yaml from the test root into a SuiteConfig. The text is parsed into a YAML tree,
 * the top-level mapping is walked pair by pair, and each key picks a decoder that checks the
 * value's type and reports a bad one with its line. Checks that need the finished settings, such
 * as the score decimals' range, run after the walk. Everything is gathered in a local SuiteConfig
 * that replaces the caller's only when the whole text has been accepted, so a refused file changes
 * nothing.
 */
#include "driver/config/suite_config.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <optional>
#include <sstream>

#include "base/file_read.h"
#include "base/paths.h"
#include "base/text.h"
#include "driver/config/server_options.h"
#include "driver/files/worker_area.h"
#include "instance/parameters.h"

namespace vantrel::driver {
namespace {

// Upper bound for both the general and the per-suite score decimals. The messages in
// parseSuiteConfig spell out the 15, so they must change along with it.
constexpr int64_t kMaxScoreDecimals = 15;

// Errors of the decoder; readSuiteConfig adds the "vantrel.yaml: " prefix.
base::Error atLine(const YAML::Node& node, std::string_view what) {
  // yaml-cpp counts lines from 0, hence the +1 below. A node without a position gets the bare
  // message rather than a made-up line.
  const YAML::Mark mark = node.Mark();
  if (mark.is_null()) return base::Error(std::string(what));
  return base::errorf("line {}: {}", mark.line + 1, what);
}

// Words the node so that it fits into "cannot use ... as ..." messages; a scalar is quoted with
// its text so the reader can find it in the file.
std::string kindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return "the value " + base::quote(node.Scalar());
    default:
      return "nothing";
  }
}

// Treats a key with an empty value ("user:") like one that is absent. Most decoders below turn
// that into 0, false, empty text or an empty list; decodeSize does not ask and so refuses it.
bool isNull(const YAML::Node& node) {
  return !node.IsDefined() || node.Type() == YAML::NodeType::Null;
}

// A scalar written without quotes (or with the given explicit core tag), so
// that '3' in quotes stays text and is refused where a number belongs.
bool plainScalar(const YAML::Node& node, std::string_view coreTag) {
  // yaml-cpp gives a plain scalar without a tag the tag "?" and a quoted one "!", which is what
  // tells 3 from '3' here.
  return node.IsScalar() && (node.Tag() == "?" || node.Tag() == coreTag);
}

// Reads an optional sign, then decimal, 0x or 0o digits. The digits are parsed as an unsigned
// magnitude and the sign is applied last, so that the lowest int64_t can be read too. An empty
// value gives 0.
base::Result<int64_t> decodeInt(const YAML::Node& node, std::string_view field) {
  if (isNull(node)) return int64_t(0);
  auto wrongType = [&] {
    return atLine(node, fmt::format("cannot use {} as an integer for {}", kindName(node), field));
  };
  if (!plainScalar(node, "tag:yaml.org,2002:int")) return wrongType();
  std::string_view s = node.Scalar();
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // More than 2 characters are required, so a lone "0x" stays in base 10, stops at the x and is
  // refused as a wrong type. A leading 0 alone does not mean octal: "017" is 17.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    s.remove_prefix(2);
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // Comes before the range test, so that text with trailing characters is a wrong type however
  // large its digits are. The empty test is needed for a lone "+": nothing is left after the sign,
  // and end would equal the end of the text. A second sign, as in "+-5", fails here as well
  // because an unsigned from_chars takes none.
  if (s.empty() || end != s.data() + s.size()) return wrongType();
  // Negative numbers reach one further: 9223372036854775808 is accepted with a minus sign and
  // refused without it.
  const uint64_t limit = uint64_t(INT64_MAX) + (negative ? 1 : 0);
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return atLine(node,
                  fmt::format("integer {} out of range for {}", base::quote(node.Scalar()), field));
  }
  if (!negative) return int64_t(magnitude);
  // Negating the magnitude directly would overflow for 2^63. Subtracting 1 first gives INT64_MAX,
  // whose negation minus 1 is INT64_MIN. Zero is taken out beforehand because magnitude - 1 would
  // wrap around.
  return magnitude == 0 ? int64_t(0) : -int64_t(magnitude - 1) - 1;
}

// Accepts just the three spellings of each value tested below, unquoted. Words such as yes, no, on
// and off are refused, and an empty value is false.
base::Result<bool> decodeBool(const YAML::Node& node, std::string_view field) {
  if (isNull(node)) return false;
  if (plainScalar(node, "tag:yaml.org,2002:bool")) {
    const std::string& s = node.Scalar();
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
  }
  return atLine(node, fmt::format("cannot use {} as a boolean for {}", kindName(node), field));
}

// Takes a scalar as it is written, quoted or not, so a password of 0123 keeps its leading zero and
// needs no quotes.
base::Result<std::string> decodeText(const YAML::Node& node, std::string_view field) {
  if (isNull(node)) return std::string();
  if (!node.IsScalar())
    return atLine(node, fmt::format("cannot use {} as text for {}", kindName(node), field));
  return node.Scalar();
}

// Yields exactly one entry per item, an empty string for an empty item. The decoders that build on
// it rely on this when they pair list[i] with the i-th node.
base::Result<std::vector<std::string>> decodeTextList(const YAML::Node& node,
                                                      std::string_view field) {
  std::vector<std::string> list;
  if (isNull(node)) return list;
  if (!node.IsSequence())
    return atLine(node, fmt::format("cannot use {} as a list for {}", kindName(node), field));
  for (const auto& item : node) {
    VT_ASSIGN(std::string text, decodeText(item, field));
    list.push_back(std::move(text));
  }
  return list;
}

// Server parameters, checked here so that a bad entry is reported against
// the file (and its line) before anything starts.
base::Result<std::vector<std::string>> decodeParameters(const YAML::Node& node,
                                                        std::string_view field) {
  VT_ASSIGN(std::vector<std::string> list, decodeTextList(node, field));
  size_t i = 0;
  // The nodes are walked a second time because the decoded texts no longer carry a line; i keeps
  // both in step. An empty value has no items, so the loop does not run.
  for (const auto& item : node) {
    if (!instance::validParameter(list[i])) {
      return atLine(item, fmt::format("invalid dovrix parameter {}, expected name=value",
                                      base::quote(list[i])));
    }
    ++i;
  }
  return list;
}

// Folders of the test root for the servers' file areas, checked here so that
// a bad entry is reported against the file and its line.
base::Result<std::vector<std::string>> decodeServerFiles(const YAML::Node& node,
                                                         std::string_view field) {
  VT_ASSIGN(std::vector<std::string> list, decodeTextList(node, field));
  size_t i = 0;
  for (const auto& item : node) {
    // An empty string from serverFilesEntryError means the entry is accepted; any other text is
    // the message to report.
    if (std::string why = serverFilesEntryError(list[i]); !why.empty()) return atLine(item, why);
    ++i;
  }
  return list;
}

// Receives the events of one YAML document and keeps nothing: used to learn
// whether the text holds a further document without building it.
class DiscardEvents : public YAML::EventHandler {
 public:
  // EventHandler declares these methods pure virtual, so each needs a body even though nothing is
  // done with the event.
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                const std::string&) override {}
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// True when `text` holds nothing after its first document. The parser is
// driven one document at a time and stopped at the second: some inputs (a
// lone ",") make it produce empty documents without end, so loading all
// documents would never finish.
bool singleDocument(const std::string& text) {
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    DiscardEvents discard;
    // False means the parser found no document at all, so empty text passes as a single document.
    // The second call below must then find none either.
    if (!parser.HandleNextDocument(discard)) return true;
    return !parser.HandleNextDocument(discard);
  } catch (const std::exception&) {
    return false;  // garbage after the first document
  }
}

// Reads at most kMaxSuiteConfigSize bytes of the regular file `path`.
// nullopt when the file does not exist.
base::Result<std::optional<std::string>> readConfigFile(const std::string& path) {
  auto text = base::readRegularFile(path, kMaxSuiteConfigSize);
  // Only ENOENT counts as absence, which readSuiteConfig answers with the default settings. Other
  // failures, such as a missing read permission, stay errors, so that an existing file is not
  // silently passed over.
  if (!text && text.error().systemErrno() == ENOENT) return std::optional<std::string>();
  if (!text) return text.error();
  return std::optional<std::string>(std::move(*text));
}

// Calls `each(key text, key node, value)` for every pair of a mapping, refusing non-scalar
// and repeated keys (the YAML reader itself keeps both copies of a repeated key).
template <class F>
base::Status forEachPair(const YAML::Node& node, std::string_view field, F&& each) {
  // An empty value is an empty mapping: `each` is not called and the result is success. A caller
  // that needs certain keys must check for them afterwards, as decodeRequirements does.
  if (isNull(node)) return base::ok();
  if (!node.IsMap())
    return atLine(node, fmt::format("cannot use {} as a mapping for {}", kindName(node), field));
  std::map<std::string, int> seen;  // key → line of its first occurrence
  for (const auto& pair : node) {
    const YAML::Node& key = pair.first;
    if (!key.IsScalar()) return atLine(key, fmt::format("key of {} must be text", field));
    // Keys are compared by their text, so 1 and "1" are the same key. emplace leaves an existing
    // entry alone, so it->second is still the line of the first occurrence.
    auto [it, fresh] = seen.emplace(key.Scalar(), key.Mark().line + 1);
    if (!fresh) {
      return atLine(key, fmt::format("mapping key {} already defined at line {}",
                                     base::quote(key.Scalar()), it->second));
    }
    // The first error from `each` ends the walk; pairs already handled have left their values
    // behind in whatever `each` writes to.
    VT_TRY(each(key.Scalar(), key, pair.second));
  }
  return base::ok();
}

// A size in bytes: digits, optionally followed by KiB, MiB or GiB ("512MiB",
// "2 GiB"). At least 1 MiB, so that a typo cannot starve every case.
base::Result<size_t> decodeSize(const YAML::Node& node, std::string_view field) {
  auto invalid = [&] {
    return atLine(
        node, fmt::format("{} must be a size such as 512MiB or 2GiB (at least 1MiB), not {}", field,
                          kindName(node)));
  };
  // Quotes do not matter here, unlike for integers: "512MiB" and 512MiB read the same. An empty
  // value is not a scalar and is refused, so a size setting cannot be blanked.
  if (!node.IsScalar()) return invalid();
  std::string_view s = base::trimSpace(node.Scalar());
  uint64_t number = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), number);
  if (ec != std::errc() || end == s.data()) return invalid();
  // What follows the digits must be exactly a unit or nothing. "1.5GiB" gives the number 1 and the
  // unit ".5GiB", which is refused below.
  std::string_view unit = base::trimSpace(s.substr(size_t(end - s.data())));
  int shift = 0;
  if (unit == "KiB") {
    shift = 10;
  } else if (unit == "MiB") {
    shift = 20;
  } else if (unit == "GiB") {
    shift = 30;
  } else if (!unit.empty()) {
    return invalid();
  }
  // Compares before shifting, since bits shifted out would be lost silently. With a 64-bit size_t
  // and GiB, the largest number accepted is 2^34 - 1.
  if (number > (uint64_t(SIZE_MAX) >> shift)) return invalid();
  const size_t bytes = size_t(number) << shift;
  // Applies to the result in bytes, so "1024KiB" passes, while "1023KiB" and a bare "512" do not.
  if (bytes < (size_t{1} << 20)) return invalid();
  return bytes;
}

// Server options as option files write them, each entry one or more words.
base::Result<std::vector<std::string>> decodeCaseDefaultOptions(const YAML::Node& node,
                                                                std::string_view field) {
  VT_ASSIGN(std::vector<std::string> list, decodeTextList(node, field));
  std::vector<std::string> options;
  size_t i = 0;
  for (const auto& item : node) {
    // One entry can give several parameters: "--a=1 --b=2" becomes a=1 and b=2. The result can
    // therefore be longer than `list`, and an error names the line of the entry the word came
    // from.
    auto parsed = parseServerOptions(list[i++]);
    if (!parsed) return atLine(item, fmt::format("{}: {}", field, parsed.error().text()));
    for (std::string& p : *parsed) {
      if (!instance::validParameter(p))
        return atLine(item,
                      fmt::format("{}: option --{} cannot be passed to the server", field, p));
      options.push_back(std::move(p));
    }
  }
  return options;
}

// A list of mappings with the keys include, query and skip, all required.
base::Result<std::vector<casescript::RequirementRule>> decodeRequirements(const YAML::Node& node,
                                                                          std::string_view field) {
  std::vector<casescript::RequirementRule> rules;
  if (isNull(node)) return rules;
  if (!node.IsSequence())
    return atLine(node, fmt::format("cannot use {} as a list for {}", kindName(node), field));
  for (const auto& item : node) {
    casescript::RequirementRule rule;
    // Fills a fresh rule in whatever order the keys appear. Whether all of them were present is
    // only known after the walk, so that is tested below.
    VT_TRY(forEachPair(item, field,
                       [&](const std::string& key, const YAML::Node& keyNode,
                           const YAML::Node& v) -> base::Status {
                         const std::string what = fmt::format("{} {}", field, key);
                         if (key == "include") {
                           VT_ASSIGN(rule.include, decodeText(v, what));
                         } else if (key == "query") {
                           VT_ASSIGN(rule.query, decodeText(v, what));
                         } else if (key == "skip") {
                           VT_ASSIGN(rule.skip, decodeText(v, what));
                         } else {
                           return atLine(keyNode, fmt::format("unknown key {} in {}",
                                                              base::quote(key), field));
                         }
                         return base::ok();
                       }));
    // An empty item gets through forEachPair without a single call, which is why its kind is
    // tested here too. A key with an empty value is refused like a missing one, since both leave
    // the text empty.
    if (!item.IsMap() || rule.include.empty() || rule.query.empty() || rule.skip.empty())
      return atLine(item, fmt::format("each of {} needs include, query and skip", field));
    rules.push_back(std::move(rule));
  }
  return rules;
}

// Writes each setting into `cfg` as its key comes up. A key left out keeps the default from
// SuiteConfig, whereas a key with an empty value is set to what its decoder makes of it:
// "shared-server:" gives false, whatever the default is.
base::Status decodeDocument(const YAML::Node& root, SuiteConfig& cfg) {
  if (isNull(root)) return base::ok();
  if (!root.IsMap()) return atLine(root, "expected a mapping of settings, got " + kindName(root));
  return forEachPair(
      root, "the settings",
      [&](const std::string& key, const YAML::Node& keyNode,
          const YAML::Node& value) -> base::Status {
        if (key == "score-result-decimals") {
          VT_ASSIGN(cfg.scoreDecimals, decodeInt(value, key));
        } else if (key == "suite-score-result-decimals") {
          // The inner mapping gets its own check for repeated keys, so a suite can be listed once.
          // The numbers are stored unchecked here; parseSuiteConfig tests their range.
          return forEachPair(value, key,
                             [&](const std::string& suite, const YAML::Node&,
                                 const YAML::Node& v) -> base::Status {
                               VT_ASSIGN(cfg.suiteScoreDecimals[suite],
                                         decodeInt(v, key + " " + base::quote(suite)));
                               return base::ok();
                             });
        } else if (key == "suite-session-sql") {
          return forEachPair(value, key,
                             [&](const std::string& suite, const YAML::Node&,
                                 const YAML::Node& v) -> base::Status {
                               VT_ASSIGN(cfg.sessionInit[suite],
                                         decodeText(v, key + " " + base::quote(suite)));
                               return base::ok();
                             });
        } else if (key == "user") {
          VT_ASSIGN(cfg.user, decodeText(value, key));
        } else if (key == "password") {
          VT_ASSIGN(cfg.password, decodeText(value, key));
        } else if (key == "init-files") {
          VT_ASSIGN(cfg.initFiles, decodeTextList(value, key));
        } else if (key == "init-database") {
          VT_ASSIGN(cfg.initDatabase, decodeText(value, key));
          // decodeText returns empty text both for "" and for a key without a value, so this test
          // refuses the two alike. The keys html and run-dir are handled the same way.
          if (cfg.initDatabase.empty())
            return atLine(keyNode, "init-database must name a database");
        } else if (key == "shared-server") {
          VT_ASSIGN(cfg.sharedServer, decodeBool(value, key));
        } else if (key == "parameters") {
          VT_ASSIGN(cfg.parameters, decodeParameters(value, key));
        } else if (key == "ignore-trailing-space") {
          VT_ASSIGN(cfg.ignoreTrailingSpace, decodeBool(value, key));
        } else if (key == "connect-log") {
          VT_ASSIGN(cfg.connectLog, decodeBool(value, key));
        } else if (key == "memory-budget") {
          VT_ASSIGN(cfg.memoryBudget, decodeSize(value, key));
        } else if (key == "kept-failed-size") {
          VT_ASSIGN(cfg.keptFailedSize, decodeSize(value, key));
        } else if (key == "case-default-options") {
          VT_ASSIGN(cfg.caseDefaultOptions, decodeCaseDefaultOptions(value, key));
        } else if (key == "disabled") {
          return forEachPair(
              value, key,
              [&](const std::string& name, const YAML::Node&, const YAML::Node& v) -> base::Status {
                VT_ASSIGN(cfg.disabled[name], decodeText(v, key + " " + base::quote(name)));
                return base::ok();
              });
        } else if (key == "requirements") {
          VT_ASSIGN(cfg.requirements, decodeRequirements(value, key));
        } else if (key == "server-files") {
          VT_ASSIGN(cfg.serverFiles, decodeServerFiles(value, key));
        } else if (key == "harness-variables") {
          VT_ASSIGN(cfg.harnessVariables, decodeBool(value, key));
        } else if (key == "html") {
          VT_ASSIGN(cfg.html, decodeText(value, key));
          if (cfg.html.empty()) return atLine(keyNode, "html must name a file");
        } else if (key == "run-dir") {
          VT_ASSIGN(cfg.runDir, decodeText(value, key));
          if (cfg.runDir.empty()) return atLine(keyNode, "run-dir must name a directory");
        } else if (key == "durations") {
          // Goes through a local so that a negative number is refused before it reaches `cfg`. An
          // empty value reads as 0, which means all.
          VT_ASSIGN(int64_t n, decodeInt(value, key));
          if (n < 0) return atLine(keyNode, "durations must be 0 (all) or more");
          cfg.durations = n;
        } else if (key == "repeat") {
          VT_ASSIGN(std::string plan, decodeText(value, key));
          auto parsed = parseRepeatPlan(plan, key);
          // The plan's error is text without a position, so the line of the key is added here.
          if (!parsed) return atLine(keyNode, parsed.error().text());
          cfg.repeat = *parsed;
        } else if (key == "multi-result-sets") {
          VT_ASSIGN(std::string layout, decodeText(value, key));
          // An empty value is refused as well, because it decodes to "" and matches neither name.
          // Once past this test, comparing with one name is enough to set the flag.
          if (layout != "held" && layout != "set-by-set")
            return atLine(keyNode, "multi-result-sets must be \"held\" or \"set-by-set\"");
          cfg.setBySetResults = layout == "set-by-set";
        } else if (key == "variable-trackers") {
          VT_ASSIGN(std::string layout, decodeText(value, key));
          if (layout != "two-lines" && layout != "one-line")
            return atLine(keyNode, "variable-trackers must be \"two-lines\" or \"one-line\"");
          cfg.variablesOnOneLine = layout == "one-line";
        } else if (key == "display-switches-once") {
          VT_ASSIGN(cfg.displaySwitchesOnce, decodeBool(value, key));
        } else if (isStateCheckKey(key)) {
          // Keys of the state check are recognised and decoded by its own functions.
          // checkExclusionKinds looks at the combined result later, in parseSuiteConfig, when the
          // keys have all been read.
          return decodeStateCheckKey(key, value, cfg.stateCheck);
        } else {
          // Refusing unknown keys makes a misspelt setting fail at its line instead of leaving the
          // default in force unnoticed.
          return atLine(keyNode, "unknown key " + base::quote(key));
        }
        return base::ok();
      });
}

// Uses msg rather than what(), as what() already contains yaml-cpp's own wording of the position.
// Lines and columns count from 0 there, hence the +1.
std::string describe(const YAML::Exception& e) {
  if (e.mark.is_null()) return e.msg;
  return fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
}

}  // namespace

// "rpl.basic" gives "rpl". Without a dot find returns npos, and the whole name is the key.
std::string suiteKey(const std::string& caseName) { return caseName.substr(0, caseName.find('.')); }

base::Status parseSuiteConfig(const std::string& text, SuiteConfig& dest) {
  // Collects into a local, so `dest` keeps its old content on every error return below.
  SuiteConfig cfg;
  try {
    YAML::Node root = YAML::Load(text);  // the first document only
    if (auto st = decodeDocument(root, cfg); !st)
      return base::wrapPrefix(st.error(), "vantrel.yaml: ");
  } catch (const YAML::Exception& e) {
    // This handler has to stand before the one for std::exception: YAML::Exception derives from
    // it, and the general handler would lose the separate mark and message that describe() needs.
    return base::errorf("vantrel.yaml: {}", describe(e));
  } catch (const std::exception& e) {
    return base::errorf("vantrel.yaml: {}", e.what());
  }
  // decodeInt lets any 64-bit integer through, so the range is enforced here, after decoding. The
  // node is gone by now, which is why these messages carry no line.
  if (cfg.scoreDecimals < 0 || cfg.scoreDecimals > kMaxScoreDecimals)
    return base::Error("vantrel.yaml: score-result-decimals must be between 0 and 15");
  for (const auto& [suite, decimals] : cfg.suiteScoreDecimals) {
    if (decimals < 0 || decimals > kMaxScoreDecimals)
      return base::errorf("vantrel.yaml: score precision for {} must be between 0 and 15", suite);
  }
  // Runs on the complete state check settings, so the order of the keys in the file does not
  // matter to it.
  if (auto st = checkExclusionKinds(cfg.stateCheck); !st)
    return base::wrapPrefix(st.error(), "vantrel.yaml: ");
  // Anything after the first document, a second one or garbage, is refused.
  if (!singleDocument(text)) return base::Error("vantrel.yaml: expected a single YAML document");
  dest = std::move(cfg);
  return base::ok();
}

base::Status readSuiteConfig(const std::string& testRoot, SuiteConfig& dest) {
  const std::string path = base::joinPath(testRoot, "vantrel.yaml");
  VT_ASSIGN(std::optional<std::string> text, readConfigFile(path));
  if (!text) {
    // Resets `dest` instead of leaving it alone, so that values from an earlier read do not
    // survive when the file is absent.
    dest = SuiteConfig{};
    return base::ok();
  }
  return parseSuiteConfig(*text, dest);
}

}  // namespace vantrel::driver
