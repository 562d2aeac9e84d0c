#include "casescript/interpreter/case_file_commands.h"
#include "casescript/interpreter/commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "base/file_read.h"
#include "base/file_write.h"
#include "base/paths.h"
#include "base/temp_dirs.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "casescript/interpreter/interpreter.h"
#include "casescript/interpreter/variables.h"
#include "casescript/script/script_errors.h"
#include "mysql/server_error.h"

namespace vantrel::casescript {
namespace {

// The buffer of the required query's in-memory capture.
constexpr size_t kCaptureBufferSize = 4096;
// Permission bits of the files write_file creates (see createFile).
constexpr mode_t kFileMode = 0644;

// The expanded file name of a file command: its one field, or the first of
// `maxFields` (write_file's second one is the reader's terminator word).
base::Result<std::string> fileName(const Interpreter& in, const CommandCall& call,
                                   size_t maxFields = 1) {
  std::vector<std::string_view> fields = base::splitFields(call.args);
  if (fields.empty() || fields.size() > maxFields)
    return scriptErrorf("invalid {} arguments {}", call.name, base::quote(call.args));
  std::string name = expand(in, fields[0]);
  if (name.empty()) return scriptErrorf("{} requires a filename", call.name);
  return name;
}

// The expanded fields of a directory command, at least one.
base::Result<std::vector<std::string>> directoryFields(const Interpreter& in,
                                                       const CommandCall& call) {
  std::vector<std::string_view> fields = base::splitFields(call.args);
  if (fields.empty()) return scriptErrorf("{} requires a directory", call.name);
  std::vector<std::string> expanded;
  expanded.reserve(fields.size());
  for (std::string_view field : fields) expanded.push_back(expand(in, field));
  return expanded;
}

// Creates `path` exclusively (never through a symbolic link) with `body`.
// Readable by all: the server reads these files with LOAD DATA INFILE and
// LOAD_FILE only when they are world-readable. Nobody else can reach them,
// as the case directory that holds them is private (0700).
base::Status createFile(const std::string& path, std::string_view body) {
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode));
  if (!fd) return base::systemError("open " + path, errno);
  // Whatever the umask took away: the server needs the read bit for others.
  if (::fchmod(fd.get(), kFileMode) != 0) return base::systemError("chmod " + path, errno);
  base::Status written = base::writeAll(fd.get(), body, path);
  std::optional<base::Error> closed;
  if (::close(fd.release()) != 0) closed = base::systemError("close " + path, errno);
  return base::joinErrors({written.optionalError(), closed});
}

std::string lowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2 + 1);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xf];
  }
  return out;
}

base::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::systemError("remove " + path, errno);
  return base::ok();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates `path` with mode 0700 unless it is already a directory.
base::Status makeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return base::ok();
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::ok();
  return base::systemError("mkdir " + path, err);
}

// A temp_dir name is one plain path element.
bool singleElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// --- list_files -----------------------------------------------------------

base::Error badPattern(std::string_view pattern) {
  return base::errorf("syntax error in pattern {}", base::quote(pattern));
}

// One character of a bracketed class at `i`: a plain byte or a backslash
// and the byte it quotes. An unquoted "-" or "]" cannot start an item.
std::optional<char> classChar(std::string_view pattern, size_t& i) {
  if (i >= pattern.size()) return std::nullopt;
  char c = pattern[i];
  if (c == '\\') {
    if (i + 1 >= pattern.size()) return std::nullopt;
    i += 2;
    return pattern[i - 1];
  }
  if (c == '-' || c == ']') return std::nullopt;
  ++i;
  return c;
}

// Appends the class that starts after "[" at `i` to `out` in fnmatch's
// syntax, with every member quoted so that fnmatch reads no collating
// elements or named classes into it. False when the class is malformed.
bool appendClass(std::string_view pattern, size_t& i, std::string& out) {
  out += '[';
  if (i < pattern.size() && pattern[i] == '^') {
    out += '!';
    ++i;
  }
  for (int items = 0;; ++items) {
    if (i >= pattern.size()) return false;
    if (pattern[i] == ']' && items > 0) {
      ++i;
      out += ']';
      return true;
    }
    std::optional<char> lo = classChar(pattern, i);
    if (!lo) return false;
    out += '\\';
    out += *lo;
    if (i < pattern.size() && pattern[i] == '-') {
      ++i;
      std::optional<char> hi = classChar(pattern, i);
      if (!hi) return false;
      out += "-\\";
      out += *hi;
    }
  }
}

// The shell pattern in the form fnmatch(3) reads the same way, or an error
// when it is malformed (an unclosed or empty class, a trailing backslash).
base::Result<std::string> fnmatchPattern(std::string_view pattern) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    char c = pattern[i];
    if (c == '\\') {
      if (i + 1 >= pattern.size()) return badPattern(pattern);
      out += pattern.substr(i, 2);
      i += 2;
    } else if (c == '[') {
      ++i;
      if (!appendClass(pattern, i, out)) return badPattern(pattern);
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

bool hasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The names in `dir` (without "." and ".."), sorted bytewise.
base::Result<std::vector<std::string>> sortedEntries(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(::opendir(dir.c_str()));
  if (!d) return base::systemError("open " + dir, errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return base::systemError("readdir " + dir, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The paths list_files reports for `path` (as the script wrote it).
base::Result<std::vector<std::string>> listedPaths(const CaseSandbox& files,
                                                   std::string_view path) {
  const std::string target = files.readable(path);
  const std::string base = base::baseName(path);
  bool targetIsDir = false;
  if (!hasWildcard(base)) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::vector<std::string>{target};
      targetIsDir = true;
    } else if (errno != ENOENT) {
      return base::systemError("stat " + target, errno);
    }
  }
  if (targetIsDir) return matchingEntries(target, "*");
  return matchingEntries(files.readable(base::dirName(path)), base);
}

base::Result<std::string> md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr) != 1)
    return base::Error("md5 digest failed");
  return lowerHex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// The lines of `content` sorted bytewise, each ending in LF.
std::string sortedLines(std::string_view content) {
  if (content.empty()) return {};
  if (content.back() == '\n') content.remove_suffix(1);
  std::vector<std::string> lines = base::split(content, '\n');
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

base::Status writeListed(OutputWriter& out, const std::string& path, ListMode mode) {
  const std::string name = base::baseName(path);
  if (mode != ListMode::kMd5) VT_TRY(out.write(name + "\n"));
  if (mode == ListMode::kNames) return base::ok();
  VT_ASSIGN(std::string content, base::readRegularFile(path));
  switch (mode) {
    case ListMode::kContents:
      return out.write(content);
    case ListMode::kSortedContents:
      return out.write(sortedLines(content));
    case ListMode::kMd5: {
      VT_ASSIGN(std::string digest, md5Hex(content));
      return out.write(digest + " " + name + "\n");
    }
    case ListMode::kNames:
      break;
  }
  return base::ok();
}

std::optional<ListMode> listMode(std::string_view word) {
  if (word == "contents") return ListMode::kContents;
  if (word == "sorted_contents") return ListMode::kSortedContents;
  if (word == "md5") return ListMode::kMd5;
  return std::nullopt;
}

// --- the required query ---------------------------------------------------

// Points the interpreter's output at an in-memory capture, without score
// recording, and puts the case's output back on every way out.
class CapturedOutput {
 public:
  CapturedOutput(Interpreter& in, OutputSink& capture)
      : in_(in), savedOut_(std::move(in.out)), savedScores_(std::exchange(in.scores, nullptr)) {
    in_.out = OutputWriter(&capture, kCaptureBufferSize);
  }
  ~CapturedOutput() {
    in_.out = std::move(savedOut_);
    in_.scores = savedScores_;
  }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

 private:
  Interpreter& in_;
  OutputWriter savedOut_;
  ScoreOutput* savedScores_;
};

}  // namespace

base::Status writeFileCommand(Interpreter& in, const CommandCall& call) {
  VT_ASSIGN(std::string name, fileName(in, call, 2));
  VT_ASSIGN(std::string target, in.files.writable(name));
  return createFile(target, call.item.body);
}

base::Status showFile(Interpreter& in, const CommandCall& call, bool hex) {
  VT_ASSIGN(std::string name, fileName(in, call));
  // The case's own output file can be named too (it lies in $tvserver_dir):
  // what the script wrote so far is in it first.
  VT_TRY(in.out.flush());
  base::Result<HeldText> content = readFileWithinBudget(
      in.budget, in.files.readable(name), fmt::format("{} {}", call.name, base::quote(name)));
  if (content) {
    if (hex) {
      VT_TRY(in.out.write(lowerHex(content->text) + "\n"));
    } else {
      VT_TRY(in.out.write(base::crlfToLf(content->text)));
    }
  }
  base::Status outcome = content ? base::ok() : base::Status(content.error());
  return fileOutcome(in, call, name, outcome);
}

base::Result<std::string> removableTarget(CaseSandbox& files, std::string_view name) {
  const std::string resolved = files.resolve(name);
  // A file the server wrote into the case directory (INTO OUTFILE below
  // $mysql_tmp_dir) has no registered copy; it is the case's own, so it is
  // changed where it is.
  if (!files.paths.contains(resolved) && files.mappedDir(resolved).dir == nullptr &&
      files.insideCaseDir(resolved) && exists(resolved))
    return resolved;
  return files.writable(name);
}

base::Status removeFileCommand(Interpreter& in, const CommandCall& call) {
  VT_ASSIGN(std::string name, fileName(in, call));
  VT_ASSIGN(std::string target, removableTarget(in.files, name));
  return fileOutcome(in, call, name, removeFile(target));
}

base::Status requireCommand(Interpreter& in, const CommandCall& call) {
  VT_ASSIGN(std::string name, fileName(in, call));
  in.files.require = in.files.readable(name);
  return base::ok();
}

base::Status fixtureDirCommand(Interpreter& in, const CommandCall& call) {
  VT_ASSIGN(std::vector<std::string> fields, directoryFields(in, call));
  if (fields.size() != 2)
    return scriptError("fixture_dir requires a logical name and fixture directory");
  const std::string directory = in.files.resolve(fields[1]);
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0) return base::systemError("stat " + directory, errno);
  if (!S_ISDIR(st.st_mode)) return base::errorf("{} is not a directory", base::quote(directory));
  in.files.dirs[in.files.resolve(fields[0])] = CaseDir{directory, false};
  return base::ok();
}

base::Status tempDirCommand(Interpreter& in, const CommandCall& call) {
  VT_ASSIGN(std::vector<std::string> fields, directoryFields(in, call));
  if (fields.size() != 1) return scriptError("temp_dir requires one logical name");
  const std::string& name = fields[0];
  if (!singleElement(name)) return scriptError("temp_dir requires a single directory name");
  CaseSandbox& files = in.files;
  if (files.dir.empty() || files.dir.front() != '/') return base::Error("no case directory");
  const std::string parent = base::joinPath(files.dir, "dirs");
  const std::string directory = base::joinPath(parent, name);
  // Whatever an earlier temp_dir of this name left there (even one that a
  // fixture_dir has since hidden) goes: the directory is always the case's.
  VT_TRY(base::removeTree(directory));
  VT_TRY(makeDirectory(parent));
  VT_TRY(makeDirectory(directory));
  files.dirs[files.resolve(name)] = CaseDir{directory, true};
  return base::ok();
}

base::Status listFilesCommand(Interpreter& in, const CommandCall& call) {
  VT_ASSIGN(std::vector<std::string> fields, directoryFields(in, call));
  if (fields.size() > 2) return scriptError("invalid list_files arguments");
  if (fields.size() == 1) return listFiles(in.files, in.out, fields[0], ListMode::kNames);
  if (std::optional<ListMode> mode = listMode(fields[1]))
    return listFiles(in.files, in.out, fields[0], *mode);
  // Otherwise the second field is a name pattern for the directory's entries.
  VT_TRY(checkNamePattern(call.name, fields[1]));
  VT_ASSIGN(std::vector<std::string> listed,
            matchingEntries(in.files.readable(fields[0]), fields[1]));
  return writeListing(in.out, listed, ListMode::kNames);
}

base::Status checkNamePattern(std::string_view command, std::string_view pattern) {
  if (pattern.empty() || pattern.find('/') != std::string_view::npos)
    return scriptErrorf("{} pattern {} must match names, not paths", command, base::quote(pattern));
  return base::ok();
}

base::Status listFiles(const CaseSandbox& files, OutputWriter& out, std::string_view path,
                       ListMode mode) {
  VT_ASSIGN(std::vector<std::string> listed, listedPaths(files, path));
  return writeListing(out, listed, mode);
}

base::Status writeListing(OutputWriter& out, const std::vector<std::string>& listed,
                          ListMode mode) {
  for (const std::string& file : listed) VT_TRY(writeListed(out, file, mode));
  return base::ok();
}

base::Result<std::vector<std::string>> matchingEntries(const std::string& dir,
                                                       std::string_view pattern) {
  VT_ASSIGN(std::string matcher, fnmatchPattern(pattern));
  VT_ASSIGN(std::vector<std::string> names, sortedEntries(dir));
  std::vector<std::string> listed;
  for (const std::string& name : names)
    if (::fnmatch(matcher.c_str(), name.c_str(), 0) == 0)
      listed.push_back(base::joinPath(dir, name));
  return listed;
}

base::Status fileOutcome(const Interpreter& in, const CommandCall& call, std::string_view name,
                         const base::Status& outcome) {
  const uint32_t failed = outcome ? 0 : 1;
  if (call.expected.empty()) {
    if (outcome || in.log.continueOnError) return base::ok();
    return outcome.error();
  }
  for (const ExpectedError& e : call.expected)
    if (e.state.empty() && e.code == failed) return base::ok();
  return base::errorf("{} {}: expected error {}, got {} ({})", call.name, base::quote(name),
                      errorListText(call.expected), failed,
                      outcome ? std::string("<nil>") : outcome.error().text());
}

base::Status requiredQuery(Interpreter& in, const base::Context& ctx, std::string_view statement,
                           const StatementRun& run) {
  const std::string path = std::exchange(in.files.require, std::string());
  VT_ASSIGN(const std::string wanted, base::readRegularFile(path));
  StringSink capture;
  base::Status ran;
  {
    CapturedOutput captured(in, capture);
    ran = in.sql(ctx, statement, run);
    base::Status flushed = in.out.flush();
    if (ran && !flushed) ran = flushed;
  }
  if (!ran) {
    const mysql::ServerError* server = mysql::asServerError(ran.error());
    // A lost connection is a real failure, not a reason to skip.
    if (server == nullptr || server->code == mysql::kServerGoneCode ||
        server->code == mysql::kServerLostCode)
      return ran;
    // A plain skip, not wrapping the server error: the statement path must
    // not read it as the statement's own error.
    return skipError(fmt::format("require {}: {}", path, ran.error().text()));
  }
  if (capture.text() != wanted)
    return skipError(fmt::format("require {}: query output differs", path));
  return base::ok();
}

}  // namespace vantrel::casescript
