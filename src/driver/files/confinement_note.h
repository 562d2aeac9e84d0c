// The run header's word on kernel confinement.
#pragma once

#include <string>

namespace vantrel::driver {

// The line the run header carries when the kernel cannot confine the
// private instances (no Landlock, or VANTREL_LANDLOCK=off): they then keep
// to their file area only by the server's own secure_file_priv. Empty when
// the kernel confines them.
std::string unconfinedNote();

}  // namespace vantrel::driver
