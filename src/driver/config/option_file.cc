/*
 * Reads an option file and its includes into one list of groups, and later expands the references
 * inside single values. Reader walks the lines and recurses for includes, with the group in force
 * and the chain of open files as its shared state. Reading leaves "@" text untouched;
 * resolveOptionReferences works on the finished OptionFile, looking options up through
 * OptionFile::value. Because lookups take the last matching line, the order in which files and
 * lines are read decides which setting wins.
 */
#include "driver/config/option_file.h"

#include <dirent.h>

#include <algorithm>
#include <set>

#include "base/error.h"
#include "base/file_read.h"
#include "base/paths.h"
#include "base/text.h"

namespace vantrel::driver {
namespace {

// Treats "-" and "_" as the same character, so "max-connections" matches "max_connections". Letter
// case counts, and prefixes such as "loose-" are not stripped.
bool sameOption(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] == '-' ? '_' : a[i];
    const char y = b[i] == '-' ? '_' : b[i];
    if (x != y) return false;
  }
  return true;
}

// The value with one pair of enclosing quotes removed, and a trailing
// comment (white space, then "#") cut off outside quotes.
base::Result<std::string> lineValue(std::string_view raw) {
  raw = base::trimSpace(raw);
  if (!raw.empty() && (raw.front() == '\'' || raw.front() == '"')) {
    // The value ends at the next quote of the same kind; there are no escapes. "'a # b' # note"
    // gives "a # b", since a "#" inside quotes is never looked at and the text after the closing
    // quote is dropped.
    const size_t close = raw.find(raw.front(), 1);
    if (close == std::string_view::npos) return base::errorf("unterminated quote");
    return std::string(raw.substr(1, close - 1));
  }
  // Starts at 1 because a comment needs white space before its "#": "a#b" stays whole, "a #b"
  // becomes "a", and a value that begins with "#" is kept.
  for (size_t i = 1; i < raw.size(); ++i) {
    if (raw[i] == '#' && (raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
      return std::string(base::trimSpace(raw.substr(0, i)));
    }
  }
  return std::string(raw);
}

// Collects one option file and its includes into file_. It keeps references to the loader and the
// search directories, so both must outlive it, and an instance serves a single top-level read.
class Reader {
 public:
  Reader(const OptionFileLoader& load, const std::vector<std::string>& searchDirs)
      : load_(load), searchDirs_(searchDirs) {}

  // Reads one file into the groups collected so far. current_ is deliberately not reset, so
  // options at the top of an included file, before any header of its own, join the group that was
  // in force at the include line.
  base::Status readFile(const std::string& path, int depth) {
    auto text = load_(path);
    if (!text) return text.error();
    // The path stays on the list just while its text is being read. The same file may therefore be
    // included twice in a row, but not from within itself.
    active_.push_back(path);
    base::Status st = readText(*text, path, depth);
    active_.pop_back();
    return st;
  }

  // Moves the groups out, so it is called once, after readFile has succeeded.
  OptionFile take() { return std::move(file_); }

 private:
  base::Status readText(const std::string& text, const std::string& path, int depth) {
    const std::vector<std::string> lines = base::split(text, '\n');
    for (size_t i = 0; i < lines.size(); ++i) {
      const int lineNo = static_cast<int>(i + 1);
      base::Status st = readLine(base::trimSpace(lines[i]), path, lineNo, depth);
      if (!st) return st;
    }
    return base::ok();
  }

  // Sorts one trimmed line into its kind. The order of the tests matters: "#!" has to be tried
  // before the plain "#" comment, or directives would be lost as comments.
  base::Status readLine(std::string_view line, const std::string& path, int lineNo, int depth) {
    auto fail = [&](std::string_view reason) {
      return base::errorf("{}:{}: {}", path, lineNo, reason);
    };
    if (line.empty() || line.front() == ';') return base::ok();
    if (line.starts_with("#!")) {
      // A directive above the first header has no group to belong to and is skipped, where an
      // option in the same place is an error.
      if (current_ < 0) return base::ok();
      file_.groups[current_].directives.emplace_back(base::trimSpace(line.substr(2)));
      return base::ok();
    }
    if (line.front() == '#') return base::ok();
    if (line.starts_with("!include")) return include(line, path, lineNo, depth);
    if (line.front() == '[') {
      const size_t close = line.find(']');
      if (close == std::string_view::npos) return fail("unterminated group header");
      const std::string name(base::trimSpace(line.substr(1, close - 1)));
      if (name.empty()) return fail("empty group name");
      // A header seen again reopens its earlier group, so later lines are appended there and
      // override the earlier ones on lookup.
      current_ = groupIndex(name);
      return base::ok();
    }
    if (current_ < 0) return fail(fmt::format("{} is outside any group", base::quote(line)));
    OptionFileEntry entry;
    entry.file = path;
    entry.line = lineNo;
    const size_t eq = line.find('=');
    // Without "=" eq is npos, and substr then takes the whole line as the name of a bare switch.
    entry.name = std::string(base::trimSpace(line.substr(0, eq)));
    if (entry.name.empty()) return fail("option without a name");
    if (eq != std::string_view::npos) {
      auto value = lineValue(line.substr(eq + 1));
      if (!value) return fail(value.error().text());
      // "name=" stores an empty string, which stays distinct from the unset value of a bare
      // switch.
      entry.value = std::move(*value);
    }
    file_.groups[current_].entries.push_back(std::move(entry));
    return base::ok();
  }

  base::Status include(std::string_view line, const std::string& path, int lineNo, int depth) {
    // "!includedir" also begins with "!include", so the longer word is tested first; 11 and 8 are
    // the lengths of the two words.
    const bool dir = line.starts_with("!includedir");
    std::string_view target = line.substr(dir ? 11 : 8);
    // Something glued to the word, as in "!includes x", makes it another directive and not an
    // include of "s x".
    if (!target.empty() && target.front() != ' ' && target.front() != '\t') {
      return base::errorf("{}:{}: unknown directive {}", path, lineNo, base::quote(line));
    }
    target = base::trimSpace(target);
    if (target.empty()) return base::errorf("{}:{}: include names no file", path, lineNo);
    // Search directories apply to "!include" alone; a relative "!includedir" is taken from beside
    // the including file.
    const std::string resolved = dir ? nearest(path, target) : findInclude(path, target);
    // The top file has depth 0 and the limit is 16, so a file at depth 15 may still be read, but
    // an include line inside it is refused. This holds for a directory without matching files too,
    // as the listing comes later.
    if (depth + 1 >= kMaxOptionFileDepth) {
      return base::errorf("{}:{}: includes nest deeper than {}", path, lineNo, kMaxOptionFileDepth);
    }
    std::vector<std::string> files;
    if (dir) {
      auto listed = cnfFiles(resolved);
      if (!listed) return base::wrapf(listed.error(), "{}:{}: {}", path, lineNo, listed.error());
      files = std::move(*listed);
    } else {
      files.push_back(resolved);
    }
    for (const std::string& f : files) {
      // Compares path strings, which works because the top path and the resolved includes have all
      // gone through cleanPath. A cycle is thus reported at its first repeat instead of running
      // into the depth limit.
      if (std::find(active_.begin(), active_.end(), f) != active_.end()) {
        return base::errorf("{}:{}: {} includes itself", path, lineNo, f);
      }
      // The group in force goes on after an include as it was before it.
      const int before = current_;
      base::Status st = readFile(f, depth + 1);
      if (!st) {
        // Errors from deeper files already name their own line.
        if (st.error().text().starts_with(f + ":")) return st;
        return base::wrapf(st.error(), "{}:{}: {}", path, lineNo, st.error());
      }
      current_ = before;
    }
    return base::ok();
  }

  std::string nearest(const std::string& path, std::string_view target) const {
    return base::cleanPath(target.front() == '/' ? std::string(target)
                                                 : base::joinPath(base::dirName(path), target));
  }

  // The first place a relative include can be read from; beside the
  // including file when it is nowhere, so that the error names that place.
  std::string findInclude(const std::string& path, std::string_view target) const {
    const std::string beside = nearest(path, target);
    // Loading serves as the test for existence, so the include that is found gets loaded again by
    // readFile. An absolute target skips the search.
    if (target.front() == '/' || load_(beside)) return beside;
    for (const std::string& dir : searchDirs_) {
      const std::string candidate = base::cleanPath(base::joinPath(dir, target));
      if (load_(candidate)) return candidate;
    }
    return beside;
  }

  // The "*.cnf" files of a directory, sorted by name.
  static base::Result<std::vector<std::string>> cnfFiles(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return base::systemError("open " + dir, errno);
    std::vector<std::string> out;
    while (const dirent* e = readdir(d)) {
      const std::string_view name = e->d_name;
      // The length test leaves out a file named just ".cnf".
      if (name.size() > 4 && name.ends_with(".cnf")) out.push_back(base::joinPath(dir, name));
    }
    closedir(d);
    // readdir promises no order, and since the last value wins, an unsorted list could give
    // different settings on different machines.
    std::sort(out.begin(), out.end());
    return out;
  }

  // Groups live in a vector that grows, so the current group is kept as an
  // index.
  int groupIndex(const std::string& name) {
    // Returns the group of that exact name, adding an empty one at the end when there is none.
    // This keeps names unique, which OptionFile::group relies on when it stops at the first match.
    for (size_t i = 0; i < file_.groups.size(); ++i) {
      if (file_.groups[i].name == name) return static_cast<int>(i);
    }
    OptionFileGroup group;
    group.name = name;
    file_.groups.push_back(std::move(group));
    return static_cast<int>(file_.groups.size() - 1);
  }

  const OptionFileLoader& load_;
  const std::vector<std::string>& searchDirs_;
  OptionFile file_;
  int current_ = -1;  // index into file_.groups; -1 before any header
  // The files being read, outermost first; include uses it to detect cycles.
  std::vector<std::string> active_;
};

// Includes "." because group names may hold dots, as in "mysqld.1".
bool isRefChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// Narrower than isRefChar: in "@ENV.DIR/x" or "@ENV.DIR.log" the name ends after DIR and the rest
// stays as text.
bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

base::Result<std::string> resolve(std::string_view value, const OptionFile& file,
                                  const OptionReferenceValues& values,
                                  std::set<std::string>& resolving) {
  std::string out;
  size_t i = 0;
  while (i < value.size()) {
    const size_t at = value.find('@', i);
    if (at == std::string_view::npos) break;
    out.append(value.substr(i, at - i));
    size_t end = at + 1;
    std::string group;
    std::string option;
    if (value.substr(at + 1).starts_with("ENV.")) {
      end = at + 5;
      while (end < value.size() && isNameChar(value[end])) ++end;
      group = "ENV";
      option = std::string(value.substr(at + 5, end - at - 5));
    } else {
      while (end < value.size() && isRefChar(value[end])) ++end;
      const std::string_view token = value.substr(at + 1, end - at - 1);
      const size_t dot = token.rfind('.');
      // The last dot splits the token: "mysqld.1.port" gives group "mysqld.1" and option "port". A
      // token with no dot, or with its last dot at either end, is not a reference, so the "@" is
      // copied and scanning goes on right after it.
      if (dot == std::string_view::npos || dot == 0 || dot + 1 == token.size()) {
        out += '@';
        i = at + 1;
        continue;
      }
      group = std::string(token.substr(0, dot));
      option = std::string(token.substr(dot + 1));
    }
    const std::string ref = group + "." + option;
    if (option.empty()) return base::errorf("unknown reference @{}", ref);
    std::optional<std::string> found;
    if (group == "ENV") {
      if (auto it = values.env.find(option); it != values.env.end()) found = it->second;
    }
    if (!found) {
      // An [ENV] group in the file thus acts as a fallback for names missing from values.env.
      if (auto own = file.value(group, option)) {
        // Holds the references being expanded at this moment. With a.x=@b.y and b.y=@a.x, the
        // second arrival at a.x fails here instead of recursing without end.
        if (!resolving.insert(ref).second) {
          return base::errorf("reference @{} refers to itself", ref);
        }
        auto inner = resolve(*own, file, values, resolving);
        // Taken out again so that a value may name the same option twice, as in "@a.x:@a.x".
        resolving.erase(ref);
        if (!inner) return inner.error();
        found = std::move(*inner);
      }
    }
    // Asked last, so the file's own settings win. A bare switch has no value and reaches this
    // point as well.
    if (!found && values.instance) found = values.instance(group, option);
    if (!found) return base::errorf("unknown reference @{}", ref);
    out += *found;
    i = end;
  }
  if (i < value.size()) out.append(value.substr(i));
  return out;
}

}  // namespace

const OptionFileGroup* OptionFile::group(std::string_view name) const {
  for (const OptionFileGroup& g : groups) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

std::optional<std::string> OptionFile::value(std::string_view groupName,
                                             std::string_view option) const {
  const OptionFileGroup* g = group(groupName);
  if (g == nullptr) return std::nullopt;
  // Searches backwards for the last line of that name. If that line is a bare switch the result is
  // unset, even when an earlier line had a value.
  for (auto it = g->entries.rbegin(); it != g->entries.rend(); ++it) {
    if (sameOption(it->name, option)) return it->value;
  }
  return std::nullopt;
}

base::Result<OptionFile> readOptionFile(const std::string& path, const OptionFileLoader& load,
                                        const std::vector<std::string>& searchDirs) {
  Reader reader(load, searchDirs);
  // The top path is cleaned like the include paths, so that the cycle check compares the same
  // spelling.
  VT_TRY(reader.readFile(base::cleanPath(path), 0));
  return reader.take();
}

base::Result<OptionFile> readOptionFile(const std::string& path) {
  return readOptionFile(path, std::vector<std::string>());
}

base::Result<OptionFile> readOptionFile(const std::string& path,
                                        const std::vector<std::string>& searchDirs) {
  return readOptionFile(
      path, [](const std::string& p) { return base::readRegularFile(p, kMaxOptionFileSize); },
      searchDirs);
}

base::Result<std::string> resolveOptionReferences(std::string_view value, const OptionFile& file,
                                                  const OptionReferenceValues& values) {
  // Starts empty for each call: it tracks one chain of references and carries nothing over between
  // values.
  std::set<std::string> resolving;
  return resolve(value, file, values, resolving);
}

}  // namespace vantrel::driver
