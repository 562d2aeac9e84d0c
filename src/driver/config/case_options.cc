/*
 * Works out, for one selected case at a time, the parameters of the servers it runs against, or a
 * reason to skip it. forCase checks the disabled lists first, then gathers options from the
 * sourced scripts and the case's own files, picks a base option file and merges the layers. A
 * failure on the way becomes a skip reason instead of an error for the caller. Scans, disabled
 * lists and base options are kept in maps between calls, while the .opt files are read again for
 * each case. Variables stay in the parameters until expandedParameters replaces them with a
 * worker's values.
 */
#include "driver/config/case_options.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/file_read.h"
#include "base/paths.h"
#include "base/text.h"
#include "driver/config/option_file.h"
#include "driver/config/server_options.h"
#include "driver/config/sourced_files.h"
#include "driver/config/suite_option_files.h"
#include "instance/parameters.h"

namespace vantrel::driver {
namespace {

// Scripts and option files larger than this are not scanned: no real one
// comes near it, and a hostile one must not make the run read without end.
constexpr size_t kMaxScannedFile = 16 << 20;
// The static scan follows `source` at most this deep, like the interpreter.
constexpr int kMaxScanDepth = 64;

// A stand-in value for every variable, to check a parameter's form before
// any worker directory exists.
std::string withSampleValues(const std::string& parameter) {
  // A parameter that cannot be expanded even so comes back unchanged, and the form check then sees
  // its raw text.
  std::map<std::string, std::string> sample;
  for (const std::string& name : optionVariables(parameter)) sample[name] = "/x";
  return expandOptionVariables(parameter, sample).value_or(parameter);
}

// Why a case cannot run with `parameters`, or empty when it can.
std::string unpassable(const std::vector<std::string>& parameters) {
  // Only the names matter here, the values are dummies. A parameter naming a variable outside this
  // map gets the case skipped with the expansion error as its reason.
  std::map<std::string, std::string> known = optionFileVariables(workerArea("/x"), "/x");
  for (int n = 1; n <= kMaxGroupInstances; ++n) {
    known[instancePortVariable(n)] = "1";
    known[instanceSocketVariable(n)] = "/x";
  }
  for (const std::string& p : parameters) {
    if (auto expanded = expandOptionVariables(p, known); !expanded) return expanded.error().text();
    if (!instance::validParameter(withSampleValues(p)))
      return fmt::format(
          "option --{}: cannot be passed to the server (an empty value, or one "
          "with spaces or control characters)",
          p);
  }
  return {};
}

}  // namespace

std::map<std::string, std::string> optionFileVariables(const WorkerArea& area,
                                                       const std::string& testRoot) {
  return {
      {"MYSQLTEST_VARDIR", area.root}, {"MYSQL_TMP_DIR", area.tmp}, {"MYSQL_TEST_DIR", testRoot}};
}

base::Result<std::vector<std::string>> expandedParameters(
    const CaseServerOptions& options, const std::map<std::string, std::string>& values) {
  return expandedParameters(options.parameters, values);
}

base::Result<std::vector<std::string>> expandedParameters(
    const std::vector<std::string>& parameters, const std::map<std::string, std::string>& values) {
  std::vector<std::string> out;
  out.reserve(parameters.size());
  for (const std::string& p : parameters) {
    // The first parameter that fails ends the call with its error, so a caller never gets a partly
    // expanded list.
    VT_ASSIGN(std::string expanded, expandOptionVariables(p, values));
    out.push_back(std::move(expanded));
  }
  return out;
}

// Only the first ":" splits a line, so "a : see b: c" gives the name "a" and the reason "see b:
// c". A line without ":" is still entered, with its whole text as the name and an empty reason.
std::map<std::string, std::string> parseDisabledList(std::string_view text) {
  std::map<std::string, std::string> entries;
  for (const std::string& raw : base::split(text, '\n')) {
    std::string_view line = base::trimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    const size_t colon = line.find(':');
    const std::string name(base::trimSpace(line.substr(0, colon)));
    if (name.empty()) continue;
    const std::string_view reason =
        colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    // emplace keeps an existing entry, so the first line for a name wins over later ones.
    entries.emplace(name, std::string(base::trimSpace(reason)));
  }
  return entries;
}

CaseOptionsReader::CaseOptionsReader(CaseOptionRules rules) : rules_(std::move(rules)) {}

// A file that could not be read is remembered too, with no sources, so it is not tried again. The
// returned reference stays valid as the map grows, since std::map does not move its elements.
const CaseOptionsReader::Scanned& CaseOptionsReader::scan(const std::string& file) {
  if (auto it = scanned_.find(file); it != scanned_.end()) return it->second;
  Scanned s;
  // An unreadable file is the interpreter's to report when the case runs.
  if (auto text = base::readRegularFile(file, kMaxScannedFile)) {
    s.sources = sourcedFiles(rules_.testRoot, file, *text);
  }
  return scanned_.emplace(file, std::move(s)).first->second;
}

base::Status CaseOptionsReader::appendOptionFile(const std::string& path,
                                                 std::vector<std::string>& out) {
  auto text = base::readRegularFile(path, kMaxScannedFile);
  // Most scripts need no option file, so a missing one adds nothing and is no error. Other read
  // failures are passed on and end up as the case's skip reason.
  if (!text && text.error().systemErrno() == ENOENT) return base::ok();
  if (!text) return text.error();
  auto options = parseServerOptions(*text);
  if (!options) return base::wrapf(options.error(), "option file {}: {}", path, options.error());
  out.insert(out.end(), options->begin(), options->end());
  return base::ok();
}

base::Status CaseOptionsReader::appendOptionFiles(const std::string& stem, OwnOptions& out) {
  // Marks where this stem's options begin in out.first. If three are there already and the ".opt"
  // file adds two, only entries 3 and 4 are copied to out.shared. The copy has to come before
  // "-master.opt" is read, or the other servers would get those options as well.
  const size_t sharedFrom = out.first.size();
  VT_TRY(appendOptionFile(stem + ".opt", out.first));
  out.shared.insert(out.shared.end(), out.first.begin() + sharedFrom, out.first.end());
  VT_TRY(appendOptionFile(stem + "-master.opt", out.first));
  return appendOptionFile(stem + "-slave.opt", out.slave);
}

// Goes depth first: a sourced file's own options are appended before those of the files it sources
// in turn. `seen` lets each path count once per case, at its first appearance, which also ends
// cycles of files sourcing each other. At the depth limit the walk stops quietly and keeps what it
// has gathered.
base::Status CaseOptionsReader::collectSourced(const std::string& file, std::set<std::string>& seen,
                                               OwnOptions& out, int depth) {
  if (depth >= kMaxScanDepth) return base::ok();
  // Copied: scanning the sourced files adds to the map.
  const std::vector<std::string> sources = scan(file).sources;
  for (const std::string& sourced : sources) {
    if (!seen.insert(sourced).second) continue;
    VT_TRY(appendOptionFiles(withoutExtension(sourced), out));
    VT_TRY(collectSourced(sourced, seen, out, depth + 1));
  }
  return base::ok();
}

std::string CaseOptionsReader::disabledReason(const SelectedCase& c) {
  const std::string tDir = base::dirName(c.test);
  const std::string suiteDir = base::dirName(tDir);
  auto it = suiteDisabled_.find(suiteDir);
  if (it == suiteDisabled_.end()) {
    std::map<std::string, std::string> entries;
    for (const std::string& dir : {suiteDir, tDir}) {
      if (auto text = base::readRegularFile(base::joinPath(dir, "disabled.def"), kMaxScannedFile))
        entries.merge(parseDisabledList(*text));
    }
    it = suiteDisabled_.emplace(suiteDir, std::move(entries)).first;
  }
  std::string caseFile = base::baseName(c.test);
  caseFile = caseFile.substr(0, caseFile.size() - std::string_view(".test").size());
  // disabled.def names a case alone or after its suite's own name.
  const std::string inSuite = base::baseName(suiteDir) + "." + caseFile;
  for (const std::string& name : {caseFile, inSuite}) {
    if (auto hit = it->second.find(name); hit != it->second.end())
      return "disabled: " + (hit->second.empty() ? std::string("disabled.def") : hit->second);
  }
  // The run's own list is asked last. It may name one combination by the full case name, or all of
  // them by the plain name.
  for (const std::string& name : {c.name, plainName(c)}) {
    if (auto hit = rules_.disabled.find(name); hit != rules_.disabled.end())
      return "disabled: " + hit->second;
  }
  return {};
}

// The outcome is stored by path, failures included, so cases sharing a broken file all get the
// same error without another read. An empty path gives no options and no group, which forCase
// counts as one server.
const base::Result<CaseOptionsReader::BaseOptions>& CaseOptionsReader::baseOptions(
    const std::string& path, const std::string& suiteDir) {
  auto it = baseOptions_.find(path);
  if (it != baseOptions_.end()) return it->second;
  auto read = [&]() -> base::Result<BaseOptions> {
    BaseOptions base;
    if (path.empty()) return base;
    // A case's file includes its suite's my.cnf, a suite's file the test
    // root's include/*.cnf, each by a path relative to where those lie.
    VT_ASSIGN(OptionFile file, readOptionFile(path, {suiteDir, rules_.testRoot}));
    VT_ASSIGN(int count, groupInstanceCount(file, path));
    if (count > 1) {
      VT_ASSIGN(base.group, serverGroupOptions(file, count));
      // The first instance is copied out so that forCase can use base.first alike for a group and
      // for a single server.
      base.first = base.group.instances.front();
    } else {
      base.first = suiteBaseOptions(file).parameters;
    }
    return base;
  };
  base::Result<BaseOptions> options = read();
  if (!options) options = base::wrapf(options.error(), "suite option file: {}", options.error());
  return baseOptions_.emplace(path, std::move(options)).first->second;
}

CaseServerOptions CaseOptionsReader::forCase(const SelectedCase& c) {
  CaseServerOptions result;
  if (!rules_.runDisabled) {
    result.skipReason = disabledReason(c);
    if (!result.skipReason.empty()) return result;
  }
  OwnOptions own;
  std::set<std::string> seen;
  // Sourced files go first and the case's own files after them, because later options win when
  // merged.
  base::Status read = collectSourced(c.test, seen, own, 0);
  const std::string stem = withoutExtension(c.test);
  if (read) read = appendOptionFiles(stem, own);
  if (!read) {
    result.skipReason = read.error().text();
    return result;
  }
  const std::string suiteDir = base::dirName(base::dirName(c.test));
  const std::string caseFile = stem + ".cnf";
  // A case's own .cnf takes the place of the suite's option file; the two are not merged here.
  const std::string optionFile =
      base::isRegularFile(caseFile) ? caseFile : suiteOptionFilePath(rules_.testRoot, suiteDir);
  // Read even when suite option files are off, since the number of servers the case needs comes
  // from it.
  const auto& base = baseOptions(optionFile, suiteDir);
  if (!base) {
    result.skipReason = base.error().text();
    return result;
  }
  const size_t instances = std::max<size_t>(1, base->group.instances.size());
  if (!rules_.suiteOptionFiles) {
    // Servers vantrel does not start keep their own settings, and are one
    // per worker.
    if (instances > 1) {
      result.skipReason =
          fmt::format("needs {} servers ({}); servers given with --server run cases on one",
                      instances, optionFile);
    }
    result.parameters =
        mergeOptions(mergeOptions(rules_.caseDefaultOptions, c.combinationOptions), own.first);
  } else {
    // A combination's options come before the case's own, which may refine them.
    result.parameters = mergeOptions(
        mergeOptions(mergeOptions(base->first, rules_.caseDefaultOptions), c.combinationOptions),
        own.first);
    // Starts at 1 because instance 0 is already in result.parameters. The others get the shared
    // ".opt" options but not those of "-master.opt", and "-slave.opt" only where the group marks
    // the instance for it.
    for (size_t n = 1; n < instances; ++n) {
      std::vector<std::string> extra = own.shared;
      if (base->group.slaveOptions[n]) extra = mergeOptions(std::move(extra), own.slave);
      result.otherInstances.push_back(
          mergeOptions(mergeOptions(base->group.instances[n], rules_.caseDefaultOptions), extra));
    }
    result.environment = base->group.environment;
  }
  // An earlier reason is kept, so the message names the first obstacle found.
  if (result.skipReason.empty()) result.skipReason = unpassable(result.parameters);
  for (const auto& other : result.otherInstances) {
    if (result.skipReason.empty()) result.skipReason = unpassable(other);
  }
  // The separators keep instances apart: parameters "a" and "b" with a second server taking "c"
  // give "a\nb\n--\nc", unlike one server taking all three. Variables are still unexpanded here,
  // so the key does not depend on the worker.
  result.key = fmt::format("{}", fmt::join(result.parameters, "\n"));
  for (const auto& other : result.otherInstances)
    result.key += fmt::format("\n--\n{}", fmt::join(other, "\n"));
  for (const auto& [name, value] : result.environment)
    result.key += fmt::format("\n--env\n{}={}", name, value);
  return result;
}

}  // namespace vantrel::driver
