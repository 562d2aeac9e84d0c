// Server parameters: the defaults every instance starts with and the merge of
// the user's name=value parameters into them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vantrel::instance {

// The parameters every instance gets unless the user overrides them, in order.
const std::vector<std::string>& defaultParameters();

// True when `parameter` has an accepted form: name=value, the value being
// printable ASCII without spaces, or a bare name (a switch).
bool validParameter(std::string_view parameter);

// The defaults with the user's parameters merged in order: a parameter whose
// name (the text before its first "=") equals an earlier entry's name, ignoring
// letter case, replaces that entry in place (keeping the user's spelling);
// any other is appended. Error: "invalid dovrix parameter %q, expected
// name=value" for the first parameter that is not of the accepted form.
base::Result<std::vector<std::string>> mergeParameters(const std::vector<std::string>& user);

}  // namespace vantrel::instance
