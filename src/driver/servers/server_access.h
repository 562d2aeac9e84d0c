// How the workers reach their servers, whoever started them: the run's TLS
// options on every connection a worker opens (the port query, the init
// files, the cases), and a clear error when the database in which the init
// files run does not exist.
#pragma once

#include "driver/config/tls_options.h"
#include "driver/pool/worker_pool.h"

namespace vantrel::driver {

// `inner` with the servers it starts handing out settings that carry `tls`,
// and with an init file run against a database the server lacks failing
// with `init-database "<name>": the server has no such database; create it,
// or name an existing one as init-database in vantrel.yaml: <error>`.
WorkerBackend withServerAccess(WorkerBackend inner, const TlsOptions& tls);

}  // namespace vantrel::driver
