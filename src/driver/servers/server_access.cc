/*
 * Wraps a worker backend in two places and leaves the rest of it as it was. Servers that its start
 * function returns are put inside a TlsServer, which answers settings() with its own TLS-carrying
 * copy and forwards the other calls to the server it owns. The initialize function connects with
 * whatever settings its caller passes, adding no TLS itself, and only the error for an unknown
 * database is reworded.
 */
#include "driver/servers/server_access.h"

#include <memory>
#include <utility>

#include "base/text.h"
#include "mysql/server_error.h"

namespace vantrel::driver {
namespace {

constexpr uint16_t kUnknownDatabase = 1049;  // ER_BAD_DB_ERROR

// A server whose connection settings carry the run's TLS options; closing
// is the inner server's.
class TlsServer : public CaseServer {
 public:
  TlsServer(std::unique_ptr<CaseServer> inner, const TlsOptions& tls)
      : inner_(std::move(inner)), settings_(withTls(inner_->settings(), tls)) {}
  const mysql::ConnectionSettings& settings() const override { return settings_; }
  base::Status close() override { return inner_->close(); }
  base::Status closeAfterFailure() override { return inner_->closeAfterFailure(); }
  std::optional<base::Error> unexpectedExit() const override { return inner_->unexpectedExit(); }
  bool external() const override { return inner_->external(); }
  bool restartable() const override { return inner_->restartable(); }
  bool stopped() const override { return inner_->stopped(); }
  base::Status stop(const base::Context& ctx, base::Duration grace) override {
    return inner_->stop(ctx, grace);
  }
  base::Status requestStop() override { return inner_->requestStop(); }
  base::Status restart(const base::Context& ctx,
                       const std::vector<std::string>& parameters) override {
    return inner_->restart(ctx, parameters);
  }

 private:
  // Must stay declared before settings_: members are initialized in this order, and the
  // constructor reads the settings through inner_ because its parameter has been moved from by
  // then.
  std::unique_ptr<CaseServer> inner_;
  // Computed once, at construction, so settings() can return a reference that lasts as long as
  // this object; a restart does not recompute it.
  const mysql::ConnectionSettings settings_;
};

}  // namespace

WorkerBackend withServerAccess(WorkerBackend inner, const TlsOptions& tls) {
  WorkerBackend b = inner;
  // Captures copies of the inner function and of `tls`, so the backend may outlive both arguments.
  // A failed start returns its error before anything is wrapped.
  b.start =
      [start = inner.start, tls](
          const base::Context& ctx, const std::string& executable, const std::string& directory,
          const std::vector<std::string>& parameters) -> base::Result<std::unique_ptr<CaseServer>> {
    VT_ASSIGN(std::unique_ptr<CaseServer> server, start(ctx, executable, directory, parameters));
    return std::unique_ptr<CaseServer>(std::make_unique<TlsServer>(std::move(server), tls));
  };
  b.initialize = [initialize = inner.initialize](const base::Context& ctx,
                                                 const mysql::ConnectionSettings& settings,
                                                 const std::vector<std::string>& files) {
    base::Status st = initialize(ctx, settings, files);
    if (st) return st;
    // The login's error comes back as it is; a statement's (a USE of a
    // missing database in a file) is wrapped with the file and line.
    const mysql::ServerError* server = mysql::asServerError(st.error());
    // The null test has to precede the read of the code. Another server error, such as 1045 for a
    // refused login, goes back unchanged.
    if (st.error().kind() != base::ErrorKind::kServer || server == nullptr ||
        server->code != kUnknownDatabase)
      return st;
    return base::Status(base::wrapf(st.error(),
                                    "init-database {}: the server has no such database; create "
                                    "it, or name an existing one as init-database in "
                                    "vantrel.yaml: {}",
                                    base::quote(settings.database), st.error()));
  };
  return b;
}

}  // namespace vantrel::driver
