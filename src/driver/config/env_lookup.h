// Reading the environment through a function, so that tests can give their own.
#pragma once

#include <functional>

namespace vantrel::driver {

// Looks up an environment variable; nullptr when it is not defined.
using EnvLookup = std::function<const char*(const char*)>;

}  // namespace vantrel::driver
