// vantrel's version: what --version prints and what the MySQL client tells
// a server it connects to.
#pragma once

#include <string_view>

namespace vantrel::base {

inline constexpr std::string_view kVersion = "0.20.0";

}  // namespace vantrel::base
