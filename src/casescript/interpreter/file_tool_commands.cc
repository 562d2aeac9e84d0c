// The commands that change files and directories beyond write_file and
// remove_file: write_line, append_file, copy_file, move_file, file_exists,
// diff_files, chmod, mkdir, rmdir, remove_files_wildcard,
// copy_files_wildcard, list_files_write_file and list_files_append_file.
//
// Every path goes through the case's sandbox: reads find the case's copies
// and mapped directories, writes land in the case directory or the server's
// open directories, and no symbolic link leads a write elsewhere. What the
// operating system says about the operation goes to the file commands'
// expected-error rule (fileOutcome); argument errors and refusals of the
// sandbox are returned directly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/file_read.h"
#include "base/file_write.h"
#include "base/paths.h"
#include "base/temp_dirs.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "casescript/interpreter/case_file_commands.h"
#include "casescript/interpreter/commands.h"
#include "casescript/interpreter/interpreter.h"
#include "casescript/interpreter/variables.h"
#include "casescript/script/script_errors.h"

namespace vantrel::casescript {
namespace {

// Permission bits of the files these commands create, before the umask:
// readable by the server, which reads them as LOAD DATA INFILE input too.
constexpr mode_t kNewFileMode = 0644;
// Directories made by mkdir are the case's or the server's alone.
constexpr mode_t kNewDirMode = 0700;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The argument text split at white space, where a field that starts with a
// quote (', " or `) runs to the same quote and loses both: `write_line "a b"
// f` has the fields «a b» and «f», and `""` is an empty field. Empty when a
// quote is not closed.
std::optional<std::vector<std::string_view>> quotedFields(std::string_view args) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  for (;;) {
    while (i < args.size() && isSpace(args[i])) ++i;
    if (i == args.size()) return fields;
    const char first = args[i];
    if (first == '\'' || first == '"' || first == '`') {
      const size_t close = args.find(first, i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      fields.push_back(args.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      const size_t start = i;
      while (i < args.size() && !isSpace(args[i])) ++i;
      fields.push_back(args.substr(start, i - start));
    }
  }
}

// The command's fields, each expanded (a variable's value stays within its
// field), between `least` and `most` of them.
base::Result<std::vector<std::string>> commandFields(const Interpreter& in, const CommandCall& call,
                                                     size_t least, size_t most) {
  std::optional<std::vector<std::string_view>> fields = quotedFields(call.args);
  if (!fields || fields->size() < least || fields->size() > most)
    return scriptErrorf("invalid {} arguments {}", call.name, base::quote(call.args));
  std::vector<std::string> expanded;
  expanded.reserve(fields->size());
  for (std::string_view field : *fields) expanded.push_back(expand(in, field));
  return expanded;
}

// Checks that the fields at `pathIndexes` name something.
base::Status requirePaths(const CommandCall& call, const std::vector<std::string>& fields,
                          std::initializer_list<size_t> pathIndexes) {
  for (size_t i : pathIndexes)
    if (i < fields.size() && fields[i].empty())
      return scriptErrorf("{} requires a filename", call.name);
  return base::ok();
}

// Where a write to the file the script names `name` goes, checked against
// links that lead out of the case's files.
base::Result<std::string> fileTarget(CaseSandbox& files, std::string_view name) {
  VT_ASSIGN(std::string target, files.writable(name));
  VT_TRY(files.confined(target, name));
  return target;
}

// The same for a directory the script names.
base::Result<std::string> dirTarget(CaseSandbox& files, std::string_view name) {
  VT_ASSIGN(std::string target, files.writableDir(name));
  VT_TRY(files.confined(target, name));
  return target;
}

// Writes `bytes` to `path`, appending (created when missing) or replacing
// its content; a symbolic link is never followed.
base::Status putFile(const std::string& path, std::string_view bytes, bool append) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  base::UniqueFd fd(::open(path.c_str(), flags, kNewFileMode));
  if (!fd) return base::systemError("open " + path, errno);
  base::Status written = base::writeAll(fd.get(), bytes, path);
  std::optional<base::Error> closed;
  if (::close(fd.release()) != 0) closed = base::systemError("close " + path, errno);
  return base::joinErrors({written.optionalError(), closed});
}

// The file at `from` copied to the new file `to` with the source's
// permission bits plus the owner's read and write. An existing `to` is an
// error and stays; a partial copy is removed.
base::Status copyFile(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return base::systemError("stat " + from, errno);
  struct stat existing {};
  const bool existed = ::lstat(to.c_str(), &existing) == 0;
  base::Status copied = base::copyRegularFile(from, to, (st.st_mode & 0777) | S_IRUSR | S_IWUSR);
  if (!copied && !existed) ::unlink(to.c_str());
  return copied;
}

// Renames `from` to `to`, replacing a file there; across file systems the
// file is copied and the original removed.
base::Status moveFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return base::ok();
  if (errno != EXDEV) return base::systemError("rename " + from + " to " + to, errno);
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(to.c_str()) != 0)
    return base::systemError("remove " + to, errno);
  VT_TRY(copyFile(from, to));
  if (::unlink(from.c_str()) != 0) return base::systemError("remove " + from, errno);
  return base::ok();
}

// Sets the permission bits of `path`, which must not be a symbolic link:
// the path is opened without following one and changed through that handle.
base::Status changeMode(const std::string& path, mode_t mode) {
  base::UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::systemError("chmod " + path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::systemError("stat " + path, errno);
  if (S_ISLNK(st.st_mode)) return base::errorf("chmod {}: a symbolic link", base::quote(path));
  // A handle opened with O_PATH cannot be changed directly; its /proc entry
  // names the very file it holds.
  const std::string handle = "/proc/self/fd/" + std::to_string(fd.get());
  if (::chmod(handle.c_str(), mode) != 0) return base::systemError("chmod " + path, errno);
  return base::ok();
}

// The permission bits of chmod's first argument: one to four octal digits,
// at most 0777 (set-id and sticky bits are not the script's to set).
std::optional<mode_t> permissionBits(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  mode_t mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    mode = mode * 8 + static_cast<mode_t>(c - '0');
  }
  if (mode > 0777) return std::nullopt;
  return mode;
}

base::Status requireDirectory(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::systemError("stat " + path, errno);
  if (!S_ISDIR(st.st_mode)) return base::systemError("rmdir " + path, ENOTDIR);
  return base::ok();
}

// Whether `path` is a directory (a link to one does not count).
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Compares two files' bytes; the error names the first line that differs.
// Both files are held at once, within the case's memory budget.
base::Status compareFiles(MemoryBudget& budget, const std::string& a, const std::string& b,
                          std::string_view nameA, std::string_view nameB) {
  VT_ASSIGN(HeldText heldLeft,
            readFileWithinBudget(budget, a, fmt::format("diff_files {}", base::quote(nameA))));
  VT_ASSIGN(HeldText heldRight,
            readFileWithinBudget(budget, b, fmt::format("diff_files {}", base::quote(nameB))));
  const std::string& left = heldLeft.text;
  const std::string& right = heldRight.text;
  if (left == right) return base::ok();
  size_t at = 0;
  while (at < left.size() && at < right.size() && left[at] == right[at]) ++at;
  const size_t line = 1 + static_cast<size_t>(std::count(left.begin(), left.begin() + at, '\n'));
  return base::errorf("{} and {} differ from line {}", base::quote(nameA), base::quote(nameB),
                      line);
}

// The listing of list_files_write_file and list_files_append_file: the
// names in `dir` (as the script names it) that match `pattern`, one a line.
base::Result<std::string> listingText(const CaseSandbox& files, std::string_view dir,
                                      std::string_view pattern) {
  VT_ASSIGN(std::vector<std::string> listed, matchingEntries(files.readable(dir), pattern));
  std::string text;
  for (const std::string& path : listed) text += base::baseName(path) + "\n";
  return text;
}

// The optional name pattern at `index` of `fields`, "*" when absent.
base::Result<std::string> patternField(const CommandCall& call,
                                       const std::vector<std::string>& fields, size_t index) {
  if (index >= fields.size()) return std::string("*");
  VT_TRY(checkNamePattern(call.name, fields[index]));
  return fields[index];
}

}  // namespace

base::Status writeLineCommand(Interpreter& in, const CommandCall& call) {
  VT_ASSIGN(std::vector<std::string> fields, commandFields(in, call, 2, 2));
  VT_TRY(requirePaths(call, fields, {1}));
  VT_ASSIGN(std::string target, fileTarget(in.files, fields[1]));
  return fileOutcome(in, call, fields[1], putFile(target, fields[0] + "\n", true));
}

base::Status appendFileCommand(Interpreter& in, const CommandCall& call) {
  // The second field names the body's terminator, which the reader used.
  VT_ASSIGN(std::vector<std::string> fields, commandFields(in, call, 1, 2));
  VT_TRY(requirePaths(call, fields, {0}));
  VT_ASSIGN(std::string target, fileTarget(in.files, fields[0]));
  return fileOutcome(in, call, fields[0], putFile(target, call.item.body, true));
}

base::Status copyFileCommand(Interpreter& in, const CommandCall& call) {
  VT_ASSIGN(std::vector<std::string> fields, commandFields(in, call, 2, 2));
  VT_TRY(requirePaths(call, fields, {0, 1}));
  const std::string source = in.files.readable(fields[0]);
  VT_ASSIGN(std::string target, fileTarget(in.files, fields[1]));
  return fileOutcome(in, call, fields[0], copyFile(source, target));
}

base::Status moveFileCommand(Interpreter& in, const CommandCall& call) {
  VT_ASSIGN(std::vector<std::string> fields, commandFields(in, call, 2, 2));
  VT_TRY(requirePaths(call, fields, {0, 1}));
  // The source goes away, so it must be the case's to change.
  VT_ASSIGN(std::string source, removableTarget(in.files, fields[0]));
  VT_TRY(in.files.confined(source, fields[0]));
  VT_ASSIGN(std::string target, fileTarget(in.files, fields[1]));
  return fileOutcome(in, call, fields[0], moveFile(source, target));
}

base::Status fileExistsCommand(Interpreter& in, const CommandCall& call) {
  VT_ASSIGN(std::vector<std::string> fields, commandFields(in, call, 1, 1));
  VT_TRY(requirePaths(call, fields, {0}));
  const std::string path = in.files.readable(fields[0]);
  struct stat st {};
  base::Status outcome =
      ::stat(path.c_str(), &st) == 0 ? base::ok() : base::systemError("stat " + path, errno);
  return fileOutcome(in, call, fields[0], outcome);
}

base::Status diffFilesCommand(Interpreter& in, const CommandCall& call) {
  VT_ASSIGN(std::vector<std::string> fields, commandFields(in, call, 2, 2));
  VT_TRY(requirePaths(call, fields, {0, 1}));
  base::Status outcome = compareFiles(in.budget, in.files.readable(fields[0]),
                                      in.files.readable(fields[1]), fields[0], fields[1]);
  return fileOutcome(in, call, fields[0], outcome);
}

base::Status chmodCommand(Interpreter& in, const CommandCall& call) {
  VT_ASSIGN(std::vector<std::string> fields, commandFields(in, call, 2, 2));
  VT_TRY(requirePaths(call, fields, {1}));
  std::optional<mode_t> mode = permissionBits(fields[0]);
  if (!mode)
    return scriptErrorf("invalid chmod mode {}: octal permission bits up to 0777 expected",
                        base::quote(fields[0]));
  VT_ASSIGN(std::string target, removableTarget(in.files, fields[1]));
  VT_TRY(in.files.confined(target, fields[1]));
  return fileOutcome(in, call, fields[1], changeMode(target, *mode));
}

base::Status mkdirCommand(Interpreter& in, const CommandCall& call) {
  VT_ASSIGN(std::vector<std::string> fields, commandFields(in, call, 1, 1));
  VT_TRY(requirePaths(call, fields, {0}));
  VT_ASSIGN(std::string target, dirTarget(in.files, fields[0]));
  base::Status outcome = ::mkdir(target.c_str(), kNewDirMode) == 0
                             ? base::ok()
                             : base::systemError("mkdir " + target, errno);
  return fileOutcome(in, call, fields[0], outcome);
}

base::Status rmdirCommand(Interpreter& in, const CommandCall& call) {
  VT_ASSIGN(std::vector<std::string> fields, commandFields(in, call, 1, 1));
  VT_TRY(requirePaths(call, fields, {0}));
  VT_ASSIGN(std::string target, dirTarget(in.files, fields[0]));
  const std::string cleaned = base::cleanPath(target);
  for (const std::string& open : in.files.area.openDirs)
    if (base::cleanPath(open) == cleaned)
      return base::errorf("rmdir {}: the server's own directory stays", base::quote(fields[0]));
  // The directory goes with all it holds; links inside are removed, never
  // followed.
  base::Status outcome = requireDirectory(target);
  if (outcome) outcome = base::removeTree(target);
  return fileOutcome(in, call, fields[0], outcome);
}

base::Status removeFilesWildcardCommand(Interpreter& in, const CommandCall& call) {
  VT_ASSIGN(std::vector<std::string> fields, commandFields(in, call, 1, 2));
  VT_TRY(requirePaths(call, fields, {0}));
  VT_ASSIGN(std::string pattern, patternField(call, fields, 1));
  VT_ASSIGN(std::string dir, dirTarget(in.files, fields[0]));
  base::Result<std::vector<std::string>> listed = matchingEntries(dir, pattern);
  base::Status outcome = listed ? base::ok() : base::Status(listed.error());
  if (listed) {
    for (const std::string& path : *listed) {
      if (isDirectory(path)) continue;  // files only; rmdir takes directories
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        outcome = base::systemError("remove " + path, errno);
        break;
      }
    }
  }
  return fileOutcome(in, call, fields[0], outcome);
}

base::Status copyFilesWildcardCommand(Interpreter& in, const CommandCall& call) {
  VT_ASSIGN(std::vector<std::string> fields, commandFields(in, call, 2, 3));
  VT_TRY(requirePaths(call, fields, {0, 1}));
  VT_ASSIGN(std::string pattern, patternField(call, fields, 2));
  const std::string from = in.files.readable(fields[0]);
  VT_ASSIGN(std::string to, dirTarget(in.files, fields[1]));
  base::Result<std::vector<std::string>> listed = matchingEntries(from, pattern);
  base::Status outcome = listed ? base::ok() : base::Status(listed.error());
  if (listed) {
    for (const std::string& path : *listed) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // files only
      outcome = copyFile(path, base::joinPath(to, base::baseName(path)));
      if (!outcome) break;
    }
  }
  return fileOutcome(in, call, fields[0], outcome);
}

base::Status listFilesToFile(Interpreter& in, const CommandCall& call, bool append) {
  VT_ASSIGN(std::vector<std::string> fields, commandFields(in, call, 2, 3));
  VT_TRY(requirePaths(call, fields, {0, 1}));
  VT_ASSIGN(std::string pattern, patternField(call, fields, 2));
  VT_ASSIGN(std::string target, fileTarget(in.files, fields[0]));
  base::Result<std::string> listing = listingText(in.files, fields[1], pattern);
  base::Status outcome =
      listing ? putFile(target, *listing, append) : base::Status(listing.error());
  return fileOutcome(in, call, fields[0], outcome);
}

}  // namespace vantrel::casescript
