// The files a script sources, found by a static scan of its lines: literal
// paths only, since a path built from $variables cannot be followed before
// the case runs. Used for what sourced files bring along beside them (their
// option files and combinations).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::driver {

// The literal file name of a `source` line ("source x.inc", "--source x.inc",
// "source 'x.inc';"); empty when the line sources nothing or names its file
// through a variable.
std::string sourcedName(std::string_view line);

// Where `source name` in `file` finds its file: under the test root, else
// beside `file`; empty when neither is a regular file.
std::string sourcedPath(const std::string& testRoot, const std::string& file,
                        const std::string& name);

// The files `text` (the content of `file`) sources, resolved, in order.
std::vector<std::string> sourcedFiles(const std::string& testRoot, const std::string& file,
                                      std::string_view text);

// `path` without its extension ("a/b.inc" gives "a/b").
std::string withoutExtension(const std::string& path);

}  // namespace vantrel::driver
