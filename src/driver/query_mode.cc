#include "driver/query_mode.h"

namespace vantrel::driver {

// Replaced by the real query mode once server instances and the client exist.
base::Status runQueryMode(const base::Context&, const std::string&, const std::string&,
                          const std::string&, const std::vector<std::string>&) {
  return base::Error("query mode is not built yet");
}

}  // namespace vantrel::driver
