/*
 * Works out the option sets a case runs with and the result file each run is compared to.
 * `forCase` gathers the combination files of the suite, the case and the scripts it sources,
 * parses them through `readFile`, and crosses their groups into variants. The reader caches parsed
 * files and source lists by path, so cases that share them cost one read. `variantResult` later
 * uses a variant's names, in the same order, to find its result file.
 */
#include "driver/config/case_combinations.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/file_read.h"
#include "base/paths.h"
#include "base/text.h"
#include "driver/config/server_options.h"
#include "driver/config/sourced_files.h"

namespace vantrel::driver {
namespace {

// Scripts larger than this are not scanned for what they source.
constexpr size_t kMaxScannedFile = 16 << 20;
// The scan follows `source` at most this deep, like the interpreter.
constexpr int kMaxScanDepth = 64;
// More variants than this is a mistake in the files, not a plan.
constexpr size_t kMaxVariants = 1024;
// Result files are looked up for every subset of the picked names only up
// to this many names; beyond it only the full list is tried.
constexpr size_t kMaxNamesForSubsets = 8;

// Names of combinations that stand for a platform rather than for options:
// a case runs only in the one that describes this machine.
bool forAnotherPlatform(std::string_view name) {
  // Decided by the pointer size of this build: a 64-bit build skips "32bit", and "win" and "aix"
  // are skipped in both.
  const std::string_view otherWordSize = sizeof(void*) == 8 ? "32bit" : "64bit";
  return name == otherWordSize || name == "win" || name == "aix";
}

// The subsets of `count` indexes with `size` members, in lexical order.
void subsetsOfSize(size_t count, size_t size, std::vector<size_t>& current,
                   std::vector<std::vector<size_t>>& out) {
  // Backtracking: `current` is extended with ever larger indexes and restored after each branch.
  // For count 3 and size 2 it yields {0,1}, {0,2}, {1,2}.
  if (current.size() == size) {
    out.push_back(current);
    return;
  }
  const size_t from = current.empty() ? 0 : current.back() + 1;
  for (size_t i = from; i < count; ++i) {
    current.push_back(i);
    subsetsOfSize(count, size, current, out);
    current.pop_back();
  }
}

}  // namespace

base::Result<std::vector<Combination>> combinationsOf(const OptionFile& file) {
  std::vector<Combination> out;
  for (const OptionFileGroup& g : file.groups) {
    const std::string name(base::trimSpace(g.name));
    // Names are checked before the platform filter, so a malformed name is an error on every
    // machine.
    if (name.empty()) {
      const std::string where =
          g.entries.empty() ? std::string("combinations file") : g.entries.front().file;
      return base::errorf("{}: combination [] has no name", where);
    }
    // Names become parts of file names, selectors and shown names.
    if (name.find_first_of("/,'\\") != std::string::npos ||
        std::any_of(name.begin(), name.end(), [](unsigned char ch) { return ch < 0x20; })) {
      const std::string where =
          g.entries.empty() ? std::string("combinations file") : g.entries.front().file;
      return base::errorf(
          "{}: combination {} may not hold a /, \",\", a quote or a control character", where,
          base::quote(name));
    }
    if (forAnotherPlatform(name)) continue;
    Combination c{name, {}};
    for (const OptionFileEntry& e : g.entries) {
      std::string_view option = e.name;
      // Lines are written with or without the dashes of a command line.
      while (option.starts_with("-")) option.remove_prefix(1);
      std::string parameter(option);
      if (e.value) parameter += "=" + *e.value;
      c.parameters = mergeOptions(std::move(c.parameters), {parameter});
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<CaseVariant> crossCombinations(const std::vector<std::vector<Combination>>& sets) {
  // Seeded with one empty variant so the first set has something to extend; `any` tells later
  // whether that seed was ever used.
  std::vector<CaseVariant> variants{CaseVariant{}};
  bool any = false;
  for (const std::vector<Combination>& set : sets) {
    if (set.empty()) continue;
    any = true;
    std::vector<CaseVariant> next;
    for (const CaseVariant& v : variants) {
      auto picked = [&](const std::string& name) {
        return std::find(v.names.begin(), v.names.end(), name) != v.names.end();
      };
      // A variant that already holds one of this set's names takes only the matching combination.
      // Sets {row, mix} and {row, stmt} give "row", "mix,row" and "mix,stmt".
      const bool shared =
          std::any_of(set.begin(), set.end(), [&](const Combination& c) { return picked(c.name); });
      for (const Combination& c : set) {
        if (shared && !picked(c.name)) continue;
        CaseVariant w = v;
        // A shared name is already in the list, so only its parameters are merged.
        if (!shared) w.names.push_back(c.name);
        w.parameters = mergeOptions(std::move(w.parameters), c.parameters);
        next.push_back(std::move(w));
        // Stops the growth early with one variant too many (1025), which `forCase` recognises as
        // over the limit.
        if (next.size() > kMaxVariants) return next;
      }
    }
    variants = std::move(next);
  }
  // Without this, a case with no combinations would get the empty seed as a variant.
  if (!any) return {};
  return variants;
}

std::string combinationLabel(const std::vector<std::string>& names) {
  return fmt::format("{}", fmt::join(names, ","));
}

std::pair<std::string, std::vector<std::string>> splitCombinationSelector(
    std::string_view selector) {
  if (selector.size() > 2 && selector.back() == '\'') {
    const size_t open = selector.rfind(" '", selector.size() - 2);
    if (open != std::string_view::npos) {
      // For "s.x 'row'" the size is 9 and `open` is 3, so this takes 3 characters from position 5:
      // "row".
      const std::string_view inside = selector.substr(open + 2, selector.size() - open - 3);
      return {std::string(selector.substr(0, open)), base::split(inside, ',')};
    }
  }
  const size_t slash = selector.rfind('/');
  // The search starts after the last slash, so a comma in a directory name does not split the
  // selector.
  const size_t comma = selector.find(',', slash == std::string_view::npos ? 0 : slash + 1);
  if (comma == std::string_view::npos) return {std::string(selector), {}};
  return {std::string(selector.substr(0, comma)), base::split(selector.substr(comma + 1), ',')};
}

VariantResult variantResult(const std::string& result, const std::vector<std::string>& names) {
  if (names.empty()) return {result, ""};
  std::string stem = result;
  if (stem.ends_with(".result")) stem.resize(stem.size() - std::string_view(".result").size());
  std::vector<std::vector<size_t>> subsets;
  // Eight names give at most 255 subsets. With more names `smallest` equals the full size, so the
  // loop runs once. It is never below 1, which also ends the countdown before the unsigned `size`
  // could wrap.
  const size_t smallest = names.size() > kMaxNamesForSubsets ? names.size() : 1;
  for (size_t size = names.size(); size >= smallest; --size) {
    std::vector<size_t> current;
    // Appends to the same list, so larger subsets come first: for a, b, c the order is "a,b,c",
    // then "a,b", "a,c", "b,c", then the single names.
    subsetsOfSize(names.size(), size, current, subsets);
  }
  for (const std::vector<size_t>& subset : subsets) {
    std::vector<std::string> picked;
    for (size_t i : subset) picked.push_back(names[i]);
    const std::string variant = stem + "," + combinationLabel(picked);
    // A .result wins over a .rdiff for the same names, but a .rdiff for more names wins over a
    // .result for fewer.
    if (base::isRegularFile(variant + ".result")) return {variant + ".result", ""};
    if (base::isRegularFile(variant + ".rdiff")) return {result, variant + ".rdiff"};
  }
  return {result, ""};
}

base::Result<std::vector<Combination>> CombinationReader::readFile(const std::string& path) {
  // Failures and absent files are cached too, so a file created or repaired later is not noticed
  // by this reader.
  if (auto it = files_.find(path); it != files_.end()) return it->second;
  base::Result<std::vector<Combination>> combinations = std::vector<Combination>();
  struct stat st;
  // A missing file keeps the empty list set above; any other stat failure becomes an error.
  if (::stat(path.c_str(), &st) == 0) {
    auto file = readOptionFile(path);
    if (file) {
      combinations = combinationsOf(*file);
    } else {
      combinations = base::wrapf(file.error(), "combinations file: {}", file.error());
    }
  } else if (errno != ENOENT) {
    combinations = base::systemError("stat " + path, errno);
  }
  return files_.emplace(path, std::move(combinations)).first->second;
}

void CombinationReader::collectSourced(const std::string& file, std::vector<std::string>& out,
                                       std::map<std::string, bool>& seen, int depth) {
  // The case itself is depth 0, so files up to 64 levels down are collected and their own sources
  // are not followed.
  if (depth >= kMaxScanDepth) return;
  auto it = sources_.find(file);
  if (it == sources_.end()) {
    std::vector<std::string> found;
    // An unreadable file is the interpreter's to report when the case runs.
    if (auto text = base::readRegularFile(file, kMaxScannedFile))
      found = sourcedFiles(testRoot_, file, *text);
    it = sources_.emplace(file, std::move(found)).first;
  }
  const std::vector<std::string> sources = it->second;  // the map grows below
  for (const std::string& sourced : sources) {
    // Stops both repeats and cycles of files that source each other; the first place a file is met
    // fixes its position.
    if (!seen.emplace(sourced, true).second) continue;
    out.push_back(sourced);
    collectSourced(sourced, out, seen, depth + 1);
  }
}

base::Result<std::vector<CaseVariant>> CombinationReader::forCase(const std::string& test) {
  // For "suite/t/x.test" these are "suite/combinations" and "suite/t/x.combinations". The order
  // matters: it sets the order of names in labels and result files.
  std::vector<std::string> files = {
      base::joinPath(base::dirName(base::dirName(test)), "combinations"),
      withoutExtension(test) + ".combinations"};
  std::vector<std::string> sourced;
  std::map<std::string, bool> seen;
  collectSourced(test, sourced, seen, 0);
  for (const std::string& s : sourced) files.push_back(withoutExtension(s) + ".combinations");
  std::vector<std::vector<Combination>> sets;
  std::vector<std::string> seenFiles;
  for (const std::string& f : files) {
    // Different scripts can lead to the same combinations file, for instance when they differ only
    // in extension, or when a case sources itself.
    if (std::find(seenFiles.begin(), seenFiles.end(), f) != seenFiles.end()) continue;
    seenFiles.push_back(f);
    VT_ASSIGN(std::vector<Combination> set, readFile(f));
    sets.push_back(std::move(set));
  }
  std::vector<CaseVariant> variants = crossCombinations(sets);
  // Checked here because `crossCombinations` has no way to report an error; its cut-off list must
  // not be run as if complete.
  if (variants.size() > kMaxVariants) {
    return base::errorf("{}: its combination files give more than {} combinations", test,
                        kMaxVariants);
  }
  return variants;
}

}  // namespace vantrel::driver
