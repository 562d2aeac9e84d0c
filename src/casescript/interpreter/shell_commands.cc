// The shell and perl steps: `exec` (and `execw`), `system` and `perl`.
//
// They run what the script says, as the user who runs the cases, through
// base::runChild: in the case's own directory, with an environment built
// here that names only the case's instance, standard error into the case's
// step log, confined by the kernel to the case's files (step_confinement.h),
// and ended with their process group when the step ends or the case's
// deadline or an interrupt ends the context. A shell step's background job
// ("cmd &") goes on after the step and ends with the case.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/child_process.h"
#include "base/file_write.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "casescript/files/step_confinement.h"
#include "casescript/interpreter/commands.h"
#include "casescript/interpreter/expected_errors.h"
#include "casescript/interpreter/interpreter.h"
#include "casescript/interpreter/shell_environment.h"
#include "casescript/interpreter/variables.h"
#include "casescript/results/result_rewriting.h"
#include "casescript/script/script_errors.h"

namespace vantrel::casescript {
namespace {

constexpr std::string_view kShell = "/bin/sh";

std::string runnerPath() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
}

// The variables that name a client tool, an offline table tool or the
// server program, which the case's instance provides only when its adapter
// names the tool.
constexpr std::array<std::string_view, 21> kToolVariables = {"mysql",
                                                             "mysql_dump",
                                                             "mysql_dump_slave",
                                                             "mysql_binlog",
                                                             "mysql_check",
                                                             "mysql_slap",
                                                             "mysqladmin",
                                                             "mysql_import",
                                                             "mysql_show",
                                                             "mysql_upgrade",
                                                             "mysql_tzinfo_to_sql",
                                                             "mysql_my_print_defaults",
                                                             "mysql_sharedir",
                                                             "mysqld",
                                                             "mysqld_bootstrap_cmd",
                                                             "mysql_test",
                                                             "maria_chk",
                                                             "maria_pack",
                                                             "myisamchk",
                                                             "myisampack",
                                                             "mysql_client_test"};

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The first tool variable that `text` uses and the case does not have; empty
// when none. A shell command uses one as "$NAME" (expanded before the shell
// runs); a perl program as "ENV{NAME}" or "ENV{'NAME'}" (its own "$name" is a
// perl variable).
std::string missingTool(const Interpreter& in, std::string_view text, bool perl) {
  for (size_t i = 0; i < text.size(); ++i) {
    size_t start = std::string_view::npos;
    if (text[i] == '$' && !perl) {
      start = i + 1;
    } else if (text.compare(i, 4, "ENV{") == 0) {
      start = i + 4;
      if (start < text.size() && (text[start] == '\'' || text[start] == '"')) ++start;
    }
    if (start == std::string_view::npos) continue;
    size_t end = start;
    while (end < text.size() && nameChar(text[end])) ++end;
    const std::string name = base::asciiLowered(text.substr(start, end - start));
    if (std::find(kToolVariables.begin(), kToolVariables.end(), name) != kToolVariables.end() &&
        !in.vars.contains(name))
      return base::asciiUppered(name);
  }
  return "";
}

base::Status checkTools(const Interpreter& in, std::string_view text, bool perl) {
  const std::string tool = missingTool(in, text, perl);
  if (tool.empty()) return base::ok();
  return skipError(fmt::format("needs ${}, which this server's adapter does not provide", tool));
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Suites name their files relative to the test root ("suite/binlog/std_data/x",
// "std_data/y"), while a step runs in the case directory: each top-level
// entry of the test root gets a link of the same name there, unless the
// case directory holds that name already. Errors: the test root's read error.
base::Status linkTestRoot(const Interpreter& in) {
  if (in.files.root.empty()) return base::ok();
  std::unique_ptr<DIR, DirCloser> dir(::opendir(in.files.root.c_str()));
  if (!dir) return base::systemError("open " + in.files.root, errno);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return base::systemError("read directory " + in.files.root, errno);
      return base::ok();
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string link = base::joinPath(in.files.dir, name);
    if (::symlink(base::joinPath(in.files.root, name).c_str(), link.c_str()) != 0 &&
        errno != EEXIST)
      return base::systemError("symlink " + link, errno);
  }
}

// The installation of the program that starts the value of a tool variable
// (an absolute path, maybe quoted for the shell); empty when it names none.
std::string programDir(std::string_view value) {
  value = base::trimSpace(value);
  std::string first;
  if (!value.empty() && value.front() == '\'') {
    const size_t close = value.find('\'', 1);
    if (close == std::string_view::npos) return "";
    first = std::string(value.substr(1, close - 1));
  } else {
    first = std::string(value.substr(0, value.find(' ')));
  }
  if (first.empty() || first.front() != '/') return "";
  // A program in an installation's bin folder loads its libraries from the
  // installation (its lib folder beside bin): the whole installation is read.
  const std::string dir = base::dirName(first);
  const std::string folder = base::baseName(dir);
  return folder == "bin" || folder == "sbin" ? base::dirName(dir) : dir;
}

// What a step reads beyond the system and the test root: the installations
// of the client tools and the server's shared files the variables name,
// and the suite's directory (which may lie outside the test root when a
// case file is a link to it).
std::vector<std::string> stepReadableDirs(const Interpreter& in) {
  std::vector<std::string> dirs;
  for (std::string_view name : kToolVariables) {
    const std::string* value = in.vars.find(std::string(name));
    if (value == nullptr) continue;
    if (name == "mysql_sharedir") {
      if (!value->empty() && value->front() == '/') dirs.push_back(*value);
    } else if (std::string dir = programDir(*value); !dir.empty()) {
      dirs.push_back(std::move(dir));
    }
  }
  if (const std::string* suiteDir = in.vars.find("mtr_suite_dir");
      suiteDir != nullptr && !suiteDir->empty())
    dirs.push_back(*suiteDir);
  return dirs;
}

// Whether `command` may leave a job running: it holds a "&" that is not
// part of "&&" or of a redirection ("2>&1", "&>file"). A quoted "&" counts
// too, which only costs a look at the process table after the step.
bool mayStartBackgroundJob(std::string_view command) {
  for (size_t i = 0; i < command.size(); ++i) {
    if (command[i] != '&') continue;
    const char before = i > 0 ? command[i - 1] : ' ';
    const char after = i + 1 < command.size() ? command[i + 1] : ' ';
    if (before == '&' || after == '&' || before == '>' || before == '<' || after == '>') continue;
    return true;
  }
  return false;
}

base::Result<base::Confinement> stepConfinement(const Interpreter& in) {
  return base::Confinement::build(stepRules(in.files, stepReadableDirs(in)));
}

base::ChildSpec stepSpec(const Interpreter& in) {
  base::ChildSpec spec;
  spec.env = stepEnvironment(in.vars.all(), in.files.dir);
  spec.workingDirectory = in.files.dir;
  spec.errorFd = in.stepLog.get();
  spec.outputLimit = std::max<size_t>(in.budget.remaining(), 1);
  return spec;
}

// The outcome of a step against the expected errors: an expected status
// (its exit status, 0 included) passes; any other status fails the step
// unless abort-on-error is off.
base::Status stepOutcome(const Interpreter& in, const CommandCall& call, std::string_view what,
                         int status) {
  if (call.expected.empty()) {
    if (status == 0 || in.log.continueOnError) return base::ok();
    return base::errorf("{} {}: exit status {}", call.name, base::quote(what), status);
  }
  for (const ExpectedError& e : call.expected)
    if (e.state.empty() && e.code == static_cast<uint32_t>(status)) return base::ok();
  return base::errorf("{} {}: expected error {}, got exit status {}", call.name, base::quote(what),
                      errorListText(call.expected), status);
}

// The substitutions of `format` as a step's output takes them: a line is
// rewritten with its line end, which "." matches too, so that a pattern
// ending in ".*" takes the line end with it and joins the next line on (the
// suites' results hold such joined lines; they write "\N" for "not a line
// end").
base::Result<ResultFormat> stepFormat(ResultFormat format) {
  for (RegexSubstitution& substitution : format.regex) {
    VT_ASSIGN(substitution.pattern, RegexPattern::compile("(?s)" + substitution.pattern->source(),
                                                          substitution.pattern->caseless()));
  }
  return format;
}

// Writes a step's standard output as the result log shows it: each line,
// its line end included, through the pending replacements; the lines sorted
// when asked. Nothing is added: output that does not end a line leaves the
// next output on the same line.
base::Status writeStepOutput(Interpreter& in, std::string_view output) {
  ResultFormat taken = takeFormat(in.format, in.display, in.scores, false, false);
  if (!in.log.resultLog || output.empty()) return base::ok();
  VT_ASSIGN(const ResultFormat format, stepFormat(std::move(taken)));
  std::vector<std::string> lines;
  for (size_t start = 0; start < output.size();) {
    const size_t end = output.find('\n', start);
    const size_t next = end == std::string_view::npos ? output.size() : end + 1;
    VT_ASSIGN(std::string rewritten, format.rewrite(output.substr(start, next - start)));
    lines.push_back(std::move(rewritten));
    start = next;
  }
  if (format.sorted) std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line;
  return in.out.write(text);
}

base::Status runShell(Interpreter& in, const CommandCall& call, bool keepOutput) {
  VT_TRY(checkTools(in, call.args, false));
  const std::string command = expand(in, base::trimSpace(call.args));
  if (command.empty()) return scriptErrorf("{} requires a command", call.name);
  base::ChildSpec spec = stepSpec(in);
  spec.program = std::string(kShell);
  spec.args = {std::string(kShell), "-c", command};
  VT_ASSIGN(const base::Confinement confinement, stepConfinement(in));
  spec.confinement = &confinement;
  spec.keepBackground = mayStartBackgroundJob(command);
  // What the script wrote so far goes first in the output file, in case the
  // command reads it.
  VT_TRY(in.out.flush());
  VT_TRY(linkTestRoot(in));
  VT_ASSIGN(base::ChildOutcome outcome, base::runChild(call.ctx, spec));
  if (outcome.background) in.backgroundJobs.push_back(std::move(outcome.background));
  if (keepOutput) {
    VT_TRY(writeStepOutput(in, outcome.output));
  } else if (in.stepLog) {
    VT_TRY(base::writeAll(in.stepLog.get(), outcome.output, "step log"));
  }
  return stepOutcome(in, call, command, outcome.status());
}

// Writes a perl step's program into the case directory, replacing the
// previous step's.
base::Status writeScriptFile(const std::string& path, std::string_view text) {
  base::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::systemError("open " + path, errno);
  VT_TRY(base::writeAll(fd.get(), text, path));
  if (::close(fd.release()) != 0) return base::systemError("close " + path, errno);
  return base::ok();
}

}  // namespace

base::Status execCommand(Interpreter& in, const CommandCall& call) {
  return runShell(in, call, true);
}

base::Status systemCommand(Interpreter& in, const CommandCall& call) {
  return runShell(in, call, false);
}

base::Status perlCommand(Interpreter& in, const CommandCall& call) {
  const std::string perl = base::findProgram("perl", runnerPath());
  if (perl.empty()) return scriptError("perl: program not found");
  VT_TRY(checkTools(in, call.item.body.view(), true));
  const std::string script = base::joinPath(in.files.dir, "perl-step.pl");
  VT_TRY(writeScriptFile(script, call.item.body.view()));
  base::ChildSpec spec = stepSpec(in);
  spec.program = perl;
  spec.args = {"perl", script};
  VT_ASSIGN(const base::Confinement confinement, stepConfinement(in));
  spec.confinement = &confinement;
  VT_TRY(in.out.flush());
  VT_TRY(linkTestRoot(in));
  VT_ASSIGN(base::ChildOutcome outcome, base::runChild(call.ctx, spec));
  VT_TRY(writeStepOutput(in, outcome.output));
  return stepOutcome(in, call, "perl", outcome.status());
}

}  // namespace vantrel::casescript
