// Server option files in the "my.cnf" form that suites carry beside their
// cases: "[group]" headers ("[mysqld]", "[mysqld.1]", "[client]", "[ENV]"),
// "name=value" lines and bare switches, "#" and ";" comments, "!include"
// and "!includedir" lines, and "#!" directives ("#!run-master-sh") that are
// kept as data for the code that starts servers.
//
// Values may name other settings: "@ENV.NAME" (an environment value) and
// "@group.option" (an option of another group, "@mysqld.1.port" say).
// Reading keeps them as written; resolveOptionReferences replaces them once
// the caller knows what the environment and the instances hold.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vantrel::driver {

// One "name" or "name=value" line, with where it was written.
struct OptionFileEntry {
  std::string name;                  // as written, prefixes (loose-, skip-) kept
  std::optional<std::string> value;  // unset for a bare switch; quotes removed
  std::string file;                  // the file that holds the line
  int line = 0;                      // 1-based
};

// The lines of every header of one group name, in reading order.
struct OptionFileGroup {
  std::string name;
  std::vector<OptionFileEntry> entries;
  std::vector<std::string> directives;  // "#!" lines without the "#!"
};

// A file with everything it includes, groups in order of first appearance.
struct OptionFile {
  std::vector<OptionFileGroup> groups;

  const OptionFileGroup* group(std::string_view name) const;
  // The value of the last `option` line of `group` ("-" and "_" alike);
  // unset when there is none or it is a bare switch.
  std::optional<std::string> value(std::string_view group, std::string_view option) const;
};

// Reads a file's text; the file system's reader by default, tests pass
// their own.
using OptionFileLoader = std::function<base::Result<std::string>(const std::string& path)>;

// How deep "!include" lines may nest.
inline constexpr int kMaxOptionFileDepth = 16;
// Largest option file read, in bytes.
inline constexpr size_t kMaxOptionFileSize = 1 << 20;

// Reads `path` and the files it includes. A relative include is looked for
// beside the including file, then in each of `searchDirs` in order (a case's
// file includes its suite's "my.cnf", a suite's file "include/...cnf" of the
// test root). Errors name the file and line: "%s:%d: <reason>" for a line outside
// any group, an unterminated header or quote, an include that cannot be
// read, nested too deep or including itself again; a read error of `path`
// itself is returned naming the path.
base::Result<OptionFile> readOptionFile(const std::string& path);
base::Result<OptionFile> readOptionFile(const std::string& path, const OptionFileLoader& load,
                                        const std::vector<std::string>& searchDirs = {});
base::Result<OptionFile> readOptionFile(const std::string& path,
                                        const std::vector<std::string>& searchDirs);

// Where resolveOptionReferences finds what a value names.
struct OptionReferenceValues {
  std::map<std::string, std::string> env;  // @ENV.NAME
  // @group.option of settings the file does not hold itself (a server's
  // port or socket, known only to the code that starts it); may be empty.
  std::function<std::optional<std::string>(std::string_view group, std::string_view option)>
      instance;
};

// `value` with every "@ENV.NAME" and "@group.option" replaced: from
// `values.env`, from the file's own groups (references inside those are
// resolved in turn) and then from `values.instance`. A "@" not followed by a
// group name and "." stays as written ("user@host"). Errors: "unknown
// reference @%s", "reference @%s refers to itself".
base::Result<std::string> resolveOptionReferences(std::string_view value, const OptionFile& file,
                                                  const OptionReferenceValues& values);

}  // namespace vantrel::driver
