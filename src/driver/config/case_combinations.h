// Combinations: a case that runs once for each of several sets of server
// options. A combinations file holds one "[name]" group per combination,
// each line a server option ("binlog-format=row", "--skip-innodb-foo",
// "log-bin"); a group may be empty. The files that apply to a case are its
// suite's "combinations" file, its own "<case>.combinations" beside the
// .test file, and "<name>.combinations" beside every file its script
// sources. With several files the case runs once for every pick of one
// combination from each (a name two files share is picked once), named
// "suite.case 'a,b'" with the picked names in the order above.
//
// A combination may have a result of its own in the case's r/ directory:
// "<case>,<names>.result" replaces the case's result, "<case>,<names>.rdiff"
// is a unified diff that turns the case's result into the expected one.
// <names> is any of the picked names joined by "," in their order; the most
// specific file wins.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "driver/config/option_file.h"

namespace vantrel::driver {

// One "[name]" group: its server options in dovrix form.
struct Combination {
  std::string name;
  std::vector<std::string> parameters;
};

// One way to run a case: the picked combinations.
struct CaseVariant {
  std::vector<std::string> names;       // in the order of their files
  std::vector<std::string> parameters;  // their options, merged in that order
};

// The combinations of a file's groups, with the ones meant for another
// platform ("32bit" on a 64-bit machine, "win", "aix") left out. Errors:
// "%s: combination [] has no name", "%s: combination %q may not hold a /,
// ",", a quote or a control character".
base::Result<std::vector<Combination>> combinationsOf(const OptionFile& file);

// Every pick of one combination from each of `sets`, in order (the first
// set varies slowest). A set that shares a name with the pick so far
// only agrees with it: its combination of that name joins, the others do
// not. No sets give no variants; an empty set is left out.
std::vector<CaseVariant> crossCombinations(const std::vector<std::vector<Combination>>& sets);

// "a,b": the names as a selector and a result file take them.
std::string combinationLabel(const std::vector<std::string>& names);

// Splits a case selector into the case and the combinations it names:
// "s.x,row" and "s.x 'row'" (the form names are shown in) give "s.x" and
// {"row"}; "s.x,a,b" gives {"a", "b"}. A selector without them comes back
// whole with no names.
std::pair<std::string, std::vector<std::string>> splitCombinationSelector(
    std::string_view selector);

// The expected result of a variant of the case whose result file is
// `result`: its own .result when one exists, else the case's result with
// the .rdiff (empty for none).
struct VariantResult {
  std::string result;
  std::string patch;
};
VariantResult variantResult(const std::string& result, const std::vector<std::string>& names);

// Reads the combination files that apply to cases, each file once.
class CombinationReader {
 public:
  explicit CombinationReader(std::string testRoot) : testRoot_(std::move(testRoot)) {}

  // The variants of the case whose script is `test`; none for a case
  // without combinations. Errors name the combinations file.
  base::Result<std::vector<CaseVariant>> forCase(const std::string& test);

 private:
  // The combinations of `path`; an empty list when there is no such file.
  base::Result<std::vector<Combination>> readFile(const std::string& path);
  // The files `file` sources, depth first, each once.
  void collectSourced(const std::string& file, std::vector<std::string>& out,
                      std::map<std::string, bool>& seen, int depth);

  std::string testRoot_;
  std::map<std::string, base::Result<std::vector<Combination>>> files_;
  std::map<std::string, std::vector<std::string>> sources_;
};

}  // namespace vantrel::driver
