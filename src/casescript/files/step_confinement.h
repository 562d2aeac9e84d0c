// What a case's shell or perl step may reach on the file system.
//
// A step runs what the suite wrote with the runner's rights, often root, so
// it is confined by the kernel like the server (base/confinement.h): it
// reads the system's trees, the test root and the client tools'
// installations, and writes only in the server's file area and the case
// directory. Build the rules and the Confinement before fork; the child
// enters it right before exec.
#pragma once

#include <string>
#include <vector>

#include "base/confinement.h"
#include "casescript/files/case_sandbox.h"

namespace vantrel::casescript {

// The rules for a step of the case whose sandbox is `files`; `toolDirs`
// are further trees the step reads (the client tools' installations).
base::ConfinementRules stepRules(const CaseSandbox& files,
                                 const std::vector<std::string>& toolDirs);

}  // namespace vantrel::casescript
