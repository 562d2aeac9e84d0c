#include "instance/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/paths.h"
#include "instance/client_lock.h"
#include "instance/endpoint.h"
#include "instance/parameters.h"
#include "instance/readiness.h"
#include "instance/server_confinement.h"

namespace vantrel::instance {
namespace {

using namespace std::chrono_literals;

base::Result<base::UniqueFd> openFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::systemError("open " + path, errno);
  return base::UniqueFd(fd);
}

base::Status makeRunDirectory(const std::string& path) {
  int rc;
  do {
    rc = ::mkdir(path.c_str(), 0700);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return base::systemError("mkdir " + path, errno);
  return base::ok();
}

// The settings every client of an instance starts from.
mysql::ConnectionSettings instanceSettings() {
  mysql::ConnectionSettings s;
  s.user = "root";
  s.password = "";
  s.database = "";
  s.timeZone = "UTC";
  s.maxPacket = 64u << 20;
  s.allowNativePasswords = true;
  s.checkConnLiveness = true;
  s.logging = false;
  return s;
}

std::vector<std::string> serverArguments(const std::string& baseDir,
                                         const std::vector<std::string>& parameters) {
  std::vector<std::string> args = {"--embedded", "--nodaemon", "--base-dir", baseDir};
  for (const std::string& p : parameters) {
    args.push_back("--parameter");
    args.push_back(p);
  }
  return args;
}

}  // namespace

base::Result<std::unique_ptr<Instance>> openWithParameters(
    const base::Context& ctx, const std::string& executable, const std::string& directory,
    const std::vector<std::string>& parameters) {
  VT_ASSIGN(std::vector<std::string> merged, mergeParameters(parameters));
  VT_ASSIGN(std::string program, base::absPath(executable));
  VT_ASSIGN(std::string baseDir, base::absPath(directory));
  const std::string runDir = base::joinPath(baseDir, "run");
  VT_TRY(makeRunDirectory(runDir));

  auto inst = std::make_unique<Instance>(Instance::Key{});
  // From here on every failure closes the half-started instance, so that no
  // server, lock or alias outlives it, and reports the close error as well.
  auto fail = [&inst](const base::Error& err) -> base::Error {
    base::Status closed = inst->close();
    return *base::joinErrors({err, closed.optionalError()});
  };

  if (auto err = ctx.err()) return fail(*err);

  inst->lockPath_ = base::joinPath(runDir, "dovrix.clients");
  auto lock = openFile(inst->lockPath_, O_RDWR | O_CREAT, 0600);
  if (!lock) return fail(lock.error());
  inst->lock_ = std::move(*lock);
  if (auto st = lockClient(ctx, inst->lock_.get(), inst->lockPath_); !st) return fail(st.error());

  // The runner's copy of console.log is closed when this function returns;
  // the server keeps its own descriptors.
  const std::string consolePath = base::joinPath(baseDir, "console.log");
  auto console = openFile(consolePath, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!console) return fail(console.error());

  mysql::ConnectionSettings settings = instanceSettings();
  if (auto st = configureEndpoint(settings, inst->alias_, runDir); !st) return fail(st.error());
  settings.dialTimeout = 1s;
  inst->options_ = settings;

  auto confinement = base::Confinement::build(serverRules(baseDir, merged));
  if (!confinement) return fail(confinement.error());
  SpawnSpec spec{program, serverArguments(baseDir, merged), baseDir, console->get(), &*confinement};
  auto proc = ServerProcess::start(ctx, spec);
  if (!proc) return fail(proc.error());
  inst->cmd_ = std::move(*proc);

  ReadinessWait wait{kReadinessLimit, kProbeInterval};
  if (auto st = waitUntilReady(ctx, inst->options_, *inst->cmd_, consolePath, wait); !st) {
    return fail(st.error());
  }
  return inst;
}

Instance::~Instance() { (void)closeAfterFailure(); }

base::Status Instance::shutDown(const base::Context& ctx, base::Duration grace) {
  if (!cmd_ || cmd_->finished()) return {};
  // The process is not reaped before the close steps, so its id cannot have
  // been handed to another process.
  if (::kill(cmd_->pid(), SIGTERM) != 0 && errno != ESRCH) {
    return base::systemError("kill -TERM " + std::to_string(cmd_->pid()), errno);
  }
  if (grace <= base::Duration::zero()) return {};
  auto ended = ctx.poll(cmd_->doneFd(), POLLIN, base::Clock::now() + grace);
  // A server still running after the grace is the close steps' to kill.
  if (!ended && ended.error().kind() != base::ErrorKind::kTimeout) return ended.error();
  return {};
}

base::Status Instance::closeAfterFailure() {
  std::call_once(closeOnce_, [this] { closeSteps(); });
  return closeErr_;
}

base::Status Instance::close() {
  base::Status st = closeAfterFailure();
  return base::joinErrors({st.optionalError(), unexpectedExit_});
}

void Instance::closeSteps() {
  std::vector<base::Error> errs;
  bool killedHere = false;
  if (cmd_) {
    // SIGKILL to the server's whole process group, so that a wrapper script's
    // children go too. `killedHere` says whether our signal is what ended the
    // server; one that had ended by itself, or that somebody else's SIGKILL
    // was already ending, is not ours to excuse.
    auto sent = cmd_->kill();
    if (!sent) {
      errs.push_back(sent.error());
    } else {
      killedHere = *sent;
    }
  }
  if (lock_) {
    // Closing the descriptor releases the shared lock (on Linux the
    // descriptor is gone even when close reports an error).
    if (::close(lock_.release()) < 0)
      errs.push_back(base::systemError("close " + lockPath_, errno));
  }
  if (cmd_) {
    // SIGKILL cannot be ignored, so this wait ends.
    std::optional<base::Error> exitErr = cmd_->wait();
    const ExitErrorDetail* exit = exitErr ? exitErr->find<ExitErrorDetail>() : nullptr;
    if (killedHere && exit && exit->signaled && exit->code == SIGKILL) {
      // Our own SIGKILL: the normal end of an instance.
    } else if (exit) {
      unexpectedExit_ = exitErr;
    } else if (exitErr) {
      errs.push_back(*exitErr);
    }
  }
  if (!alias_.empty()) {
    if (auto st = removeAlias(alias_); !st) errs.push_back(st.error());
  }
  closeErr_ = base::joinErrors(errs);
}

}  // namespace vantrel::instance
