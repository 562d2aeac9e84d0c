/*
 * Builds a step's rules by widening the system's own with the case's paths, leaving out any
 * sandbox path that is empty.
 */
#include "casescript/files/step_confinement.h"

namespace vantrel::casescript {

base::ConfinementRules stepRules(const CaseSandbox& files,
                                 const std::vector<std::string>& toolDirs) {
  base::ConfinementRules rules = base::systemRules();
  if (!files.root.empty()) rules.readable.push_back(files.root);
  rules.readable.insert(rules.readable.end(), toolDirs.begin(), toolDirs.end());
  if (!files.area.root.empty()) rules.writable.push_back(files.area.root);
  // Stays empty until runScript has made the case's temporary directory.
  if (!files.dir.empty()) rules.writable.push_back(files.dir);
  return rules;
}

}  // namespace vantrel::casescript
