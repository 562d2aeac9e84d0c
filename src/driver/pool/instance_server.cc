#include "driver/pool/instance_server.h"

#include <utility>

#include "base/paths.h"
#include "base/temp_dirs.h"
#include "instance/instance.h"

namespace vantrel::driver {
namespace {

class InstanceServer : public CaseServer {
 public:
  InstanceServer(std::unique_ptr<instance::Instance> inst, std::string executable,
                 std::string directory)
      : inst_(std::move(inst)),
        settings_(inst_->options()),
        executable_(std::move(executable)),
        directory_(std::move(directory)) {}

  // While the server is stopped, the settings of its last start.
  const mysql::ConnectionSettings& settings() const override { return settings_; }
  base::Status close() override { return inst_ ? inst_->close() : base::ok(); }
  base::Status closeAfterFailure() override {
    return inst_ ? inst_->closeAfterFailure() : base::ok();
  }
  std::optional<base::Error> unexpectedExit() const override {
    return inst_ ? inst_->unexpectedExit() : std::nullopt;
  }

  bool restartable() const override { return true; }
  bool stopped() const override { return !inst_ || inst_->exited(); }

  base::Status stop(const base::Context& ctx, base::Duration grace) override {
    if (!inst_) return base::ok();
    base::Status shut = inst_->shutDown(ctx, grace);
    // A server that ended by itself (a crash, or a shutdown the case asked
    // for) is no error here: the case goes on with a stopped server.
    base::Status closed = inst_->closeAfterFailure();
    inst_.reset();
    VT_TRY(shut);
    VT_TRY(closed);
    // The next start makes its runtime directory afresh.
    return base::removeTree(base::joinPath(directory_, "run"));
  }

  base::Status requestStop() override {
    if (!inst_) return base::ok();
    return inst_->shutDown(base::Context::background(), base::Duration::zero());
  }

  base::Status restart(const base::Context& ctx,
                       const std::vector<std::string>& parameters) override {
    if (inst_) return base::errorf("restart of a server that has not stopped");
    VT_ASSIGN(inst_, instance::openWithParameters(ctx, executable_, directory_, parameters));
    settings_ = inst_->options();
    return base::ok();
  }

 private:
  std::unique_ptr<instance::Instance> inst_;  // null while stopped
  mysql::ConnectionSettings settings_;
  const std::string executable_;
  const std::string directory_;
};

}  // namespace

base::Result<std::unique_ptr<CaseServer>> startInstanceServer(
    const base::Context& ctx, const std::string& executable, const std::string& directory,
    const std::vector<std::string>& parameters) {
  VT_ASSIGN(auto inst, instance::openWithParameters(ctx, executable, directory, parameters));
  return std::unique_ptr<CaseServer>(
      std::make_unique<InstanceServer>(std::move(inst), executable, directory));
}

}  // namespace vantrel::driver
