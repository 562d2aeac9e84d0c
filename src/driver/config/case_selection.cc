#include "driver/config/case_selection.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <unordered_set>

#include "base/paths.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "driver/config/case_combinations.h"
#include "driver/config/case_patterns.h"

namespace vantrel::driver {
namespace {

struct DirEntry {
  std::string name;
  bool isDir = false;  // a real directory; a symbolic link to one is not
};

// The entries of `dir` in byte order of their names, "." and ".." left out.
base::Result<std::vector<DirEntry>> readDirSorted(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return base::systemError("open " + dir, errno);
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return base::systemError("readdirent " + dir, errno);
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      // Some file systems do not report the type; ask without following links.
      struct stat st;
      std::string path = base::joinPath(dir, name);
      if (::lstat(path.c_str(), &st) != 0) return base::systemError("lstat " + path, errno);
      isDir = S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), isDir});
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A selector body must be a plain relative path that stays inside "cases".
bool validBody(std::string_view body) {
  if (body.empty() || !base::validUtf8(body) || body.find('\0') != std::string_view::npos)
    return false;
  if (body.front() == '/' || body.back() == '/') return false;
  for (const std::string& elem : base::split(body, '/')) {
    if (elem.empty() || elem == "." || elem == "..") return false;
  }
  return true;
}

// The selection being built: the list in order and the set of test paths in it.
class Selection {
 public:
  Selection(std::string casesDir, bool resultsOptional)
      : casesDir_(std::move(casesDir)),
        resultsOptional_(resultsOptional),
        combinations_(base::dirName(casesDir_)) {}

  // A selector as written, with the combinations it may name.
  base::Status select(const std::string& written);
  // A selector without combinations.
  base::Status selectCase(const std::string& selector);
  // A selector that is a path on disk (as a shell completes it, relative to
  // the current directory or the test root, or absolute) to a case's .test
  // file or a suite's directory under the cases directory; nullopt when the
  // selector is no such path.
  std::optional<base::Status> selectPath(const std::string& selector);
  // Walks `dir`, whose path relative to the cases directory is `rel` ("" for
  // the cases directory itself), adding every t/*.test file in it.
  base::Status walkSuite(const std::string& dir, const std::string& rel);
  // Adds the case, once per combination (those of wanted_ only, when set).
  base::Status addCase(std::string_view suite, std::string_view file);
  // Adds one selected case unless it is there already.
  base::Status addOne(SelectedCase c);
  // Whether a combination with `names` is among the ones asked for.
  bool wanted(const std::vector<std::string>& names) const;
  // addCase for a case named by a selector, with a hint when it is missing.
  base::Status addNamedCase(std::string_view suite, std::string_view file,
                            std::string_view selector);
  // Adds every case whose name `pattern` matches.
  base::Status selectPattern(const std::string& pattern);
  // " (did you mean ...? vantrel --list-cases lists every case)" with the
  // case and suite names nearest to `selector`, or without the guess when
  // none is near.
  std::string hint(std::string_view selector);
  // Finds every case of the test root once; false when the walk fails.
  bool discoverAll();

  const std::string& casesDir() const { return casesDir_; }
  std::vector<SelectedCase> take() { return std::move(list_); }

 private:
  std::string casesDir_;
  bool resultsOptional_;
  std::vector<SelectedCase> list_;
  std::unordered_set<std::string> added_;
  // Every case of the test root, found at the first pattern.
  std::vector<SelectedCase> all_;
  std::vector<std::string> allNames_;
  bool walked_ = false;
  CombinationReader combinations_;
  // The combinations the selector being handled names, and the ones the
  // cases it found have, for the message when none of them fits.
  std::vector<std::string> wanted_;
  std::vector<std::string> offered_;
};

bool Selection::wanted(const std::vector<std::string>& names) const {
  return std::all_of(wanted_.begin(), wanted_.end(), [&](const std::string& w) {
    return std::find(names.begin(), names.end(), w) != names.end();
  });
}

base::Status Selection::addOne(SelectedCase c) {
  std::string key = c.test + "\n" + c.combination;
  if (added_.count(key) != 0) return base::ok();
  VT_TRY(validateCase(c.name, c.test, c.result, resultsOptional_));
  added_.insert(std::move(key));
  list_.push_back(std::move(c));
  return base::ok();
}

bool Selection::discoverAll() {
  if (walked_) return true;
  Selection everything(casesDir_, true);
  if (!everything.walkSuite(casesDir_, "")) return false;
  all_ = everything.take();
  for (const SelectedCase& c : all_) allNames_.push_back(c.name);
  walked_ = true;
  return true;
}

std::string Selection::hint(std::string_view selector) {
  static constexpr std::string_view kListHint = "vantrel --list-cases lists every case";
  if (!discoverAll()) return fmt::format(" ({})", kListHint);
  const std::vector<std::string> near = nearestNames(selector, allNames_);
  if (near.empty()) return fmt::format(" ({})", kListHint);
  return fmt::format(" (did you mean {}? {})", fmt::join(near, ", "), kListHint);
}

base::Status Selection::selectPattern(const std::string& pattern) {
  if (!discoverAll()) VT_TRY(Selection(casesDir_, true).walkSuite(casesDir_, ""));
  const std::vector<size_t> matched = matchingCases(pattern, allNames_);
  if (matched.empty()) {
    return base::errorf("no case matches the pattern {}{}", base::quote(pattern), hint(pattern));
  }
  for (size_t i : matched) {
    if (!wanted(combinationNames(all_[i]))) continue;
    VT_TRY(addOne(all_[i]));
  }
  return base::ok();
}

// The real path of `path`, or nullopt when it cannot be resolved.
std::optional<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), ::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<base::Status> Selection::selectPath(const std::string& selector) {
  if (selector.empty() || selector.find('\0') != std::string::npos) return std::nullopt;
  const std::optional<std::string> casesReal = realPath(casesDir_);
  if (!casesReal) return std::nullopt;
  // The test root is the directory above the cases directory.
  for (const std::string& candidate : {selector, rooted(base::dirName(casesDir_), selector)}) {
    const std::optional<std::string> real = realPath(candidate);
    if (!real) continue;
    std::string rel;
    if (*real == *casesReal) {
      rel = "";
    } else if (real->compare(0, casesReal->size() + 1, *casesReal + "/") == 0) {
      rel = real->substr(casesReal->size() + 1);
    } else {
      continue;
    }
    if (isDirectory(*real)) {
      // A suite's "t" directory stands for its suite.
      if (rel == "t" || endsWith(rel, "/t")) rel = base::dirName(rel);
      if (rel == ".") rel.clear();
      return walkSuite(base::joinPath(casesDir_, rel), rel);
    }
    // A case file: <suite>/t/<name>.test.
    const std::string dir = base::dirName(rel);
    if (!endsWith(rel, ".test") || (dir != "t" && !endsWith(dir, "/t"))) {
      return base::errorf("{} is no case: a case is a file <suite>/t/<name>.test under {}",
                          selector, casesDir_);
    }
    const std::string file = base::baseName(rel);
    return addCase(base::dirName(dir), file.substr(0, file.size() - 5));
  }
  return std::nullopt;
}

base::Status Selection::select(const std::string& written) {
  auto [selector, combinations] = splitCombinationSelector(written);
  wanted_ = std::move(combinations);
  offered_.clear();
  const size_t before = list_.size();
  base::Status st = selectCase(selector);
  if (st && !wanted_.empty() && list_.size() == before) {
    std::sort(offered_.begin(), offered_.end());
    offered_.erase(std::unique(offered_.begin(), offered_.end()), offered_.end());
    return base::errorf("no combination {} of {} ({})", base::quote(combinationLabel(wanted_)),
                        base::quote(selector),
                        offered_.empty() ? std::string("it has no combinations")
                                         : fmt::format("it has: {}", fmt::join(offered_, ", ")));
  }
  wanted_.clear();
  return st;
}

base::Status Selection::selectCase(const std::string& selector) {
  if (isCasePattern(selector)) return selectPattern(selector);
  if (std::optional<base::Status> byPath = selectPath(selector)) return std::move(*byPath);
  std::string_view body = selector;
  bool suite = false;
  if (!body.empty() && body.back() == '/') {
    body.remove_suffix(1);
    suite = true;
  }
  if (!validBody(body)) return base::errorf("invalid case selector {}", base::quote(selector));
  const std::string suiteDir = base::joinPath(casesDir_, body);
  if (suite) {
    if (!exists(suiteDir)) {
      return base::errorf("no suite {}: {} does not exist{}", base::quote(selector), suiteDir,
                          hint(body));
    }
    return walkSuite(suiteDir, std::string(body));
  }

  std::string_view prefix;
  std::string_view last = body;
  if (size_t slash = body.rfind('/'); slash != std::string_view::npos) {
    prefix = body.substr(0, slash);
    last = body.substr(slash + 1);
  }
  size_t dot = last.find('.');
  if (dot == std::string_view::npos) {
    // "x" is a case without a suite, else the suite "x"; "a/x" is the case
    // x of suite a, else the suite "a/x".
    const std::string test =
        base::joinPath(base::joinPath(casesDir_, prefix), "t", std::string(last) + ".test");
    if (!exists(test) && isDirectory(suiteDir)) return walkSuite(suiteDir, std::string(body));
    if (!prefix.empty() && !exists(test)) {
      return base::errorf("no case {}: {} does not exist{}", base::quote(selector), test,
                          hint(body));
    }
    return addNamedCase(prefix, last, selector);
  }
  std::string_view suitePart = last.substr(0, dot);
  std::string_view casePart = last.substr(dot + 1);
  if (suitePart.empty() || casePart.empty())
    return base::errorf("invalid case name {}", base::quote(selector));
  return addNamedCase(base::joinPath(prefix, suitePart), casePart, selector);
}

base::Status Selection::addNamedCase(std::string_view suite, std::string_view file,
                                     std::string_view selector) {
  // A misspelt name is the likely cause of a missing script: say which case
  // was looked for, the names nearest to it and how to see the ones there are.
  const std::string test =
      base::joinPath(base::joinPath(casesDir_, suite), "t", std::string(file) + ".test");
  if (struct stat st; ::lstat(test.c_str(), &st) != 0 && errno == ENOENT) {
    const std::string name = (suite.empty() || suite == ".")
                                 ? std::string(file)
                                 : std::string(suite) + "." + std::string(file);
    return base::errorf("no case {}: {} does not exist{}", base::quote(name), test, hint(selector));
  }
  return addCase(suite, file);
}

base::Status Selection::walkSuite(const std::string& dir, const std::string& rel) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return base::systemError("stat " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return base::errorf("expected case directory at {}", dir);

  // Depth first with an explicit stack, so deep trees cannot exhaust the call
  // stack; every directory is read whole and closed before descending.
  struct Frame {
    std::string path;
    std::string rel;
    std::vector<DirEntry> entries;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  VT_ASSIGN(auto rootEntries, readDirSorted(dir));
  stack.push_back({dir, rel, std::move(rootEntries)});
  bool found = false;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const DirEntry& e = top.entries[top.next++];
    std::string path = base::joinPath(top.path, e.name);
    std::string childRel = top.rel.empty() ? e.name : top.rel + "/" + e.name;
    if (e.isDir) {
      VT_ASSIGN(auto entries, readDirSorted(path));
      stack.push_back(
          {std::move(path), std::move(childRel), std::move(entries)});  // invalidates top
      continue;
    }
    if (!endsWith(e.name, ".test") || base::baseName(top.path) != "t") continue;
    found = true;
    // The suite is the directory above "t", relative to the cases directory.
    std::string suite = base::dirName(top.rel);
    std::string file = e.name.substr(0, e.name.size() - 5);
    VT_TRY(addCase(suite, file));
  }
  if (!found) return base::errorf("no cases found in {}", dir);
  return base::ok();
}

base::Status Selection::addCase(std::string_view suite, std::string_view file) {
  std::string suiteDir = base::joinPath(casesDir_, suite);
  std::string test = base::joinPath(suiteDir, "t", std::string(file) + ".test");
  std::string name = (suite.empty() || suite == ".") ? std::string(file)
                                                     : std::string(suite) + "." + std::string(file);
  std::string result = base::joinPath(suiteDir, "r", std::string(file) + ".result");
  VT_ASSIGN(std::vector<CaseVariant> variants, combinations_.forCase(test));
  if (variants.empty()) {
    if (!wanted_.empty()) return base::ok();
    return addOne({std::move(name), std::move(test), std::move(result)});
  }
  for (CaseVariant& v : variants) {
    const std::string label = combinationLabel(v.names);
    offered_.push_back(label);
    if (!wanted(v.names)) continue;
    VariantResult expected = variantResult(result, v.names);
    VT_TRY(addOne({fmt::format("{} '{}'", name, label), test, std::move(expected.result), label,
                   std::move(v.parameters), std::move(expected.patch)}));
  }
  return base::ok();
}

// The edit distance between `a` and `b` (insertions, deletions and
// substitutions of bytes), in one row of memory.
size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A name as people type it: "/" and "." both separate the suite from the case.
std::string typedForm(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '/', '.');
  return out;
}

}  // namespace

std::vector<std::string> nearestNames(std::string_view selector,
                                      const std::vector<std::string>& names) {
  // Names too long to compare cheaply are no useful guess anyway.
  static constexpr size_t kMaxCompared = 256;
  static constexpr size_t kMaxGuesses = 3;
  // A selector with a dot names a case, so only a suite selector or a bare
  // word gets suites among the guesses.
  const bool suitesToo =
      (!selector.empty() && selector.back() == '/') || selector.find('.') == std::string::npos;
  std::string typed = typedForm(selector);
  if (typed.size() > kMaxCompared) return {};
  while (!typed.empty() && typed.back() == '.') typed.pop_back();
  const size_t limit = std::max<size_t>(1, typed.size() / 3);
  struct Guess {
    size_t distance;
    size_t order;
    std::string name;
  };
  std::vector<Guess> guesses;
  std::unordered_set<std::string> suites;
  auto consider = [&](const std::string& shown, std::string_view full, std::string_view tail) {
    if (full.size() > kMaxCompared) return;
    size_t d = editDistance(typed, typedForm(full));
    if (!tail.empty()) d = std::min(d, editDistance(typed, tail));
    if (d <= limit) guesses.push_back({d, guesses.size(), shown});
  };
  for (const std::string& name : names) {
    // The suite ends at the first "." after its last "/".
    const size_t slash = name.rfind('/');
    const size_t suiteEnd = name.find('.', slash == std::string::npos ? 0 : slash);
    const std::string_view tail = suiteEnd == std::string::npos
                                      ? std::string_view(name)
                                      : std::string_view(name).substr(suiteEnd + 1);
    consider(name, name, tail);
    if (suitesToo && suiteEnd != std::string::npos) {
      const std::string suite = name.substr(0, suiteEnd);
      if (suites.insert(suite).second) consider(suite + "/", suite, "");
    }
  }
  std::stable_sort(guesses.begin(), guesses.end(), [](const Guess& a, const Guess& b) {
    return a.distance != b.distance ? a.distance < b.distance : a.order < b.order;
  });
  std::vector<std::string> out;
  for (const Guess& g : guesses) {
    if (out.size() == kMaxGuesses) break;
    out.push_back(g.name);
  }
  return out;
}

base::Result<std::vector<SelectedCase>> filterCases(std::vector<SelectedCase> cases,
                                                    const std::vector<std::string>& filters) {
  if (filters.empty()) return cases;
  std::vector<std::unique_ptr<RE2>> compiled;
  for (const std::string& f : filters) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(f, options);
    if (!re->ok()) return base::errorf("invalid --filter {}: {}", base::quote(f), re->error());
    compiled.push_back(std::move(re));
  }
  std::vector<SelectedCase> kept;
  for (SelectedCase& c : cases) {
    const bool matches = std::any_of(compiled.begin(), compiled.end(), [&](const auto& re) {
      return RE2::PartialMatch(c.name, *re);
    });
    if (matches) kept.push_back(std::move(c));
  }
  if (kept.empty()) {
    std::vector<std::string> quoted;
    for (const std::string& f : filters) quoted.push_back(base::quote(f));
    return base::errorf("no selected case matches --filter {}", fmt::join(quoted, " or "));
  }
  return kept;
}

std::string plainName(const SelectedCase& c) {
  if (c.combination.empty()) return c.name;
  return c.name.substr(0, c.name.size() - c.combination.size() - std::string_view(" ''").size());
}

std::vector<std::string> combinationNames(const SelectedCase& c) {
  if (c.combination.empty()) return {};
  return base::split(c.combination, ',');
}

std::string rejectNamingPath(const SelectedCase& c) {
  if (c.combination.empty()) return c.test;
  std::string stem = c.test;
  if (stem.ends_with(".test")) stem.resize(stem.size() - std::string_view(".test").size());
  return stem + "," + c.combination + ".test";
}

std::string rooted(std::string_view root, std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  return base::cleanPath(base::joinPath(root, path));
}

base::Status validateCase(std::string_view, const std::string& test, const std::string& result,
                          bool resultOptional) {
  for (const std::string* path : {&test, &result}) {
    struct stat st;
    if (::stat(path->c_str(), &st) != 0) {
      if (path == &result && resultOptional && errno == ENOENT) continue;
      return base::systemError("stat " + *path, errno);
    }
    if (!S_ISREG(st.st_mode)) return base::errorf("expected file at {}", *path);
  }
  return base::ok();
}

base::Result<std::vector<std::string>> readManifest(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::systemError("open " + path, errno);
  std::vector<std::string> selectors;
  std::string line;
  size_t lineNo = 1;
  auto finishLine = [&] {
    std::string_view text = base::trimSpace(line);  // also drops a CR before the LF
    if (!text.empty() && text.front() != '#') selectors.emplace_back(text);
    line.clear();
    ++lineNo;
  };
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::systemError("read " + path, errno);
    }
    if (n == 0) break;
    std::string_view chunk(buf, size_t(n));
    while (!chunk.empty()) {
      size_t lf = chunk.find('\n');
      std::string_view piece = chunk.substr(0, lf);
      if (line.size() + piece.size() > kMaxManifestLine) {
        return base::errorf("case list {}: line {} longer than {} bytes", path, lineNo,
                            kMaxManifestLine);
      }
      line.append(piece);
      if (lf == std::string_view::npos) break;
      chunk.remove_prefix(lf + 1);
      finishLine();
    }
  }
  if (!line.empty()) finishLine();
  return selectors;
}

base::Result<std::vector<SelectedCase>> selectCases(std::string_view testRoot,
                                                    const std::vector<std::string>& selectors,
                                                    std::string_view manifest,
                                                    bool resultsOptional) {
  std::vector<std::string> all = selectors;
  if (!manifest.empty()) {
    VT_ASSIGN(std::vector<std::string> listed, readManifest(rooted(testRoot, manifest)));
    if (listed.empty()) return base::errorf("empty case list: {}", manifest);
    all.insert(all.end(), listed.begin(), listed.end());
  }
  Selection sel(base::joinPath(testRoot, "cases"), resultsOptional);
  if (all.empty()) {
    VT_TRY(sel.walkSuite(sel.casesDir(), ""));
  } else {
    for (const std::string& s : all) VT_TRY(sel.select(s));
  }
  return sel.take();
}

}  // namespace vantrel::driver
