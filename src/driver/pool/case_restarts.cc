#include "driver/pool/case_restarts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_read.h"
#include "base/paths.h"
#include "base/text.h"
#include "driver/text/visible_text.h"

namespace vantrel::driver {
namespace {

// An expect file is a line or two; a larger one is not a request.
constexpr size_t kMaxExpectFile = 64 * 1024;
// How long a shutdown asked for with send_shutdown may take before the
// server is killed.
constexpr base::Duration kShutdownGrace = std::chrono::seconds(60);

// The last line of `text` that holds a request word: write_line appends, so
// a script that wrote "wait" before the stop and "restart" after it leaves
// both, and the later one is its request. Blank lines and lines of options
// alone ("--opt") ask for nothing.
std::string_view lastRequestLine(std::string_view text) {
  std::string_view request;
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    const std::string_view line = base::trimSpace(text.substr(0, newline));
    if (!line.empty() && line.front() != '-') request = line;
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return request;
}

}  // namespace

base::Result<RestartRequest> parseExpectFile(std::string_view text) {
  const std::string_view line = lastRequestLine(text);
  RestartRequest request;
  if (line == "wait") return request;
  const size_t colon = line.find(':');
  const std::string_view command = base::trimSpace(line.substr(0, colon));
  if (command != "restart") {
    return base::errorf("unsupported request {} in the expect file", base::quote(line));
  }
  request.restart = true;
  if (colon == std::string_view::npos) return request;
  for (const std::string_view word : base::splitFields(line.substr(colon + 1))) {
    if (!word.starts_with("--") || word.size() == 2) {
      return base::errorf("invalid server option {} in restart request", base::quote(word));
    }
    request.parameters.emplace_back(word.substr(2));
  }
  return request;
}

std::string expectFilePath(const std::string& areaTmp, const std::string& instanceDir) {
  return base::joinPath(areaTmp, base::baseName(instanceDir) + ".expect");
}

base::Status CaseRestarts::shutDown(const base::Context& ctx, base::Duration grace) {
  used_ = true;
  stopped_ = true;
  VT_TRY(server_.stop(ctx, grace));
  return expectFileWritten();
}

base::Status CaseRestarts::requestShutdown() {
  used_ = true;
  shutdownAsked_ = true;
  return server_.requestStop();
}

base::Status CaseRestarts::expectFileWritten() const {
  struct stat st {};
  if (::stat(expectFile_.c_str(), &st) == 0) return base::ok();
  const int err = errno;
  return base::errorf("the server stopped during the case with no request in {}: {}",
                      visibleText(expectFile_), base::systemError("stat", err));
}

base::Status CaseRestarts::beforeStep(const base::Context& ctx) {
  if (!stopped_) {
    // A shutdown the case asked for is seen through at the next step, so
    // that no statement meets a server halfway down; any other end of the
    // server (a crash) is noticed here too. A script that expects the end
    // has written its expect file first.
    if (!shutdownAsked_ && !server_.stopped()) return base::ok();
    // A crash the script did not announce is left to the case's failure,
    // which shows how the server ended and its log.
    struct stat announced {};
    if (!shutdownAsked_ && ::stat(expectFile_.c_str(), &announced) != 0) return base::ok();
    used_ = true;
    stopped_ = true;
    shutdownAsked_ = false;
    VT_TRY(server_.stop(ctx, kShutdownGrace));
    VT_TRY(expectFileWritten());
  }
  // While the script rewrites the file, it may be missing for a step or
  // two: that is no request yet.
  struct stat st {};
  if (::stat(expectFile_.c_str(), &st) != 0 && errno == ENOENT) return base::ok();
  VT_ASSIGN(std::string text, base::readRegularFile(expectFile_, kMaxExpectFile));
  VT_ASSIGN(RestartRequest request, parseExpectFile(text));
  if (!request.restart) return base::ok();
  return restart(ctx, request);
}

bool CaseRestarts::stopAnnounced() const {
  struct stat st {};
  return !stopped_ && ::stat(expectFile_.c_str(), &st) == 0;
}

CaseRestarts& GroupRestarts::announced() const {
  CaseRestarts* found = nullptr;
  for (CaseRestarts* server : servers_) {
    if (!server->stopAnnounced()) continue;
    if (found != nullptr) return *servers_.front();
    found = server;
  }
  return found != nullptr ? *found : *servers_.front();
}

base::Status CaseRestarts::restart(const base::Context& ctx, const RestartRequest& request) {
  // The request is taken: a later stop needs a new one.
  if (::unlink(expectFile_.c_str()) != 0 && errno != ENOENT)
    return base::systemError("remove " + expectFile_, errno);
  std::vector<std::string> parameters = parameters_;
  const std::string areaLimit = parameters.empty() ? std::string() : parameters.back();
  if (!parameters.empty()) parameters.pop_back();
  parameters.insert(parameters.end(), request.parameters.begin(), request.parameters.end());
  parameters.push_back("mysql_port=" + port_);
  parameters.push_back("data_mode=keep");
  if (!areaLimit.empty()) parameters.push_back(areaLimit);
  VT_TRY(server_.restart(ctx, parameters));
  stopped_ = false;
  return base::ok();
}

}  // namespace vantrel::driver
