// Where a run mode writes, and the environment it reads.
#pragma once

#include <cstdlib>
#include <ostream>

#include "driver/config/env_lookup.h"

namespace vantrel::driver {

// Where the program writes: requested data to `out`, everything else to
// `err`. The descriptors, when not -1, are the ones behind the streams: the
// program then writes there directly (whole lines in single writes, and the
// progress table when standard error is a terminal); without them the streams
// are used and the output is never interactive.
struct ProgramIo {
  std::ostream& out;
  std::ostream& err;
  int outFd = -1;
  int errFd = -1;
  // The environment: Bazel's and Kubernetes' sharding variables and
  // XML_OUTPUT_FILE are read through it.
  EnvLookup env = [](const char* name) -> const char* { return std::getenv(name); };
};

}  // namespace vantrel::driver
