// Where `source` finds a script file.
//
// A name is looked for first as the case's sandbox resolves every path: a
// copy the script wrote, a mapped directory, else the test root (or the path
// itself when absolute). When nothing exists there and the name is
// relative, it is looked for next to the file that holds the `source` (a
// suite's `t/a.test` may source "../include/x.inc"). That second look stays
// inside the test root: the name, taken from the including file's place in
// the test root, must not climb above the root. The file is then opened in
// the directory where the including file really lives, its symbolic links
// followed, since a suite linked into a test root keeps its include files
// beside its real test files.
#pragma once

#include <string>
#include <string_view>

#include "casescript/files/case_sandbox.h"

namespace vantrel::casescript {

// Where a running script file is: its directory as the test root names it
// (`placeDir`, lexical) and the directory it was really read from
// (`realDir`, links followed).
struct ScriptPlace {
  std::string placeDir;
  std::string realDir;
};

// A script file to open: the path to read, and the place of that file for
// the files it sources in turn.
struct ScriptLocation {
  std::string path;
  ScriptPlace place;
};

// Finds the script file named `name` (variables already expanded) for a
// `source` in the file at `includer`, or for the test file itself when
// `includer` is null. When no candidate exists, the first look's path is
// returned, so that reading it reports the name as the script gave it.
ScriptLocation locateScript(const CaseSandbox& files, std::string_view name,
                            const ScriptPlace* includer);

}  // namespace vantrel::casescript
