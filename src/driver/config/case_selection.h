// Case discovery and selection.
//
// A test root holds its cases under "cases": a case N of suite S is the pair
// cases/S/t/N.test and cases/S/r/N.result, named "S.N" ("N" alone for cases
// directly in cases/t). Users name cases ("alpha.x", "alpha/beta.x", "x",
// "alpha/x") or whole suites ("alpha/", or "alpha" when no case has that
// name), give their paths on disk (cases/alpha/t/x.test, cases/alpha), or
// shell-style patterns over case names ("alpha.*", see case_patterns.h) on
// the command line or in a case-list manifest; a case with combinations
// (case_combinations.h) is one selected case per combination, and a
// selector picks combinations after a comma ("alpha.x,row") or in the form
// names are shown in ("alpha.x 'row'");
// without selectors every case is discovered. The resulting list keeps the
// order in which cases were named or found, each case once.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vantrel::driver {

// One selected case.
struct SelectedCase {
  SelectedCase() = default;
  SelectedCase(std::string name, std::string test, std::string result, std::string combination = {},
               std::vector<std::string> combinationOptions = {}, std::string resultPatch = {})
      : name(std::move(name)),
        test(std::move(test)),
        result(std::move(result)),
        combination(std::move(combination)),
        combinationOptions(std::move(combinationOptions)),
        resultPatch(std::move(resultPatch)) {}

  std::string name;    // "S.N", or "N" for a case without a suite; "S.N 'a,b'" for a combination
  std::string test;    // cases/S/t/N.test
  std::string result;  // cases/S/r/N.result, or the combination's own result file
  // For one combination of a case (case_combinations.h): the names picked
  // ("a,b"), their server options in dovrix form, and the .rdiff that turns
  // `result` into what this combination expects (empty for none).
  std::string combination;
  std::vector<std::string> combinationOptions;
  std::string resultPatch;

  bool operator==(const SelectedCase&) const = default;
};

// The case's name without its combination ("S.N" of "S.N 'a,b'").
std::string plainName(const SelectedCase& c);

// The names a combination is picked by, in order ({"a", "b"} of "a,b").
std::vector<std::string> combinationNames(const SelectedCase& c);

// The path its reject files are named after: the .test path, with
// ",<combination>" before ".test" for a combination, so that each
// combination keeps its own reject.
std::string rejectNamingPath(const SelectedCase& c);

// Longest manifest line accepted, in bytes (the line feed not counted).
inline constexpr size_t kMaxManifestLine = 64 * 1024;

// `path` itself when absolute, else `root` joined with `path` and cleaned
// lexically (the empty path gives the cleaned root).
std::string rooted(std::string_view root, std::string_view path);

// Selects cases under `testRoot` from the positional `selectors` and, when
// `manifest` is not empty, the selectors of that manifest (rooted against the
// test root). Paths in the result are relative when `testRoot` is.
// Errors (no partial list): the manifest's open or read error,
// "empty case list: %s", "invalid case selector %q", "invalid case name %q",
// `no case %q: <test path> does not exist (vantrel --list-cases lists every
// case)`, `no case matches the pattern %q (...)`, a status error of a missing
// directory or file, "expected case directory at %s", "no cases found in
// %s", "expected file at %s". With `resultsOptional`
// (record mode, which writes the results) a missing .result file is no error.
base::Result<std::vector<SelectedCase>> selectCases(std::string_view testRoot,
                                                    const std::vector<std::string>& selectors,
                                                    std::string_view manifest,
                                                    bool resultsOptional = false);

// Up to three of `names` (case names) and of their suites (shown as "S/")
// nearest to what a user typed, nearest first: "/" and "." count alike, a
// case also matches by its name without the suite, and suites are guessed
// only for a selector without a "." or ending in "/". Empty when none is near.
std::vector<std::string> nearestNames(std::string_view selector,
                                      const std::vector<std::string>& names);

// The cases whose name any of `filters` (regular expressions, so a plain
// word is a substring) finds somewhere, in their order; all of them when
// there is no filter. Errors: "invalid --filter %q: <reason>", "no selected
// case matches --filter %q".
base::Result<std::vector<SelectedCase>> filterCases(std::vector<SelectedCase> cases,
                                                    const std::vector<std::string>& filters);

// Checks that `test` and then `result` exist and are regular files (symbolic
// links followed); with `resultOptional` the result may also be missing.
// Errors: "stat <path>: <reason>", "expected file at %s".
base::Status validateCase(std::string_view name, const std::string& test, const std::string& result,
                          bool resultOptional = false);

// Reads the selectors of a manifest file: one per line, trimmed, with empty
// lines and "#" comment lines left out. Errors: the open or read error, and
// "case list %s: line %d longer than 65536 bytes".
base::Result<std::vector<std::string>> readManifest(const std::string& path);

}  // namespace vantrel::driver
