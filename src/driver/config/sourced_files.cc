/*
 * Finds the files a script sources by reading its text alone: each line is reduced to a literal
 * file name, the name is looked up on disk, and lines that give no name or no regular file are
 * skipped without an error.
 */
#include "driver/config/sourced_files.h"

#include <sys/stat.h>

#include "base/ascii.h"
#include "base/file_read.h"
#include "base/paths.h"
#include "base/text.h"
#include "driver/config/case_selection.h"

namespace vantrel::driver {

std::string sourcedName(std::string_view line) {
  line = base::trimSpace(line);
  if (line.starts_with("--")) line = base::trimSpace(line.substr(2));
  // The size test guards line[6], since the trimmed bare word "source" has only 6 characters.
  // Requiring a blank there keeps "sources x" from matching.
  if (!base::startsWithFold(line, "source") || line.size() < 7 ||
      (line[6] != ' ' && line[6] != '\t'))
    return {};
  std::string_view rest = base::trimSpace(line.substr(7));
  if (!rest.empty() && (rest[0] == '\'' || rest[0] == '"' || rest[0] == '`')) {
    const size_t close = rest.find(rest[0], 1);
    if (close == std::string_view::npos) return {};
    // In 'x.inc'; the closing quote is at 6, so the 5 characters from 1 give x.inc and the rest is
    // ignored.
    rest = rest.substr(1, close - 1);
  } else {
    rest = rest.substr(0, rest.find_first_of(" \t;#"));
  }
  if (rest.empty() || rest.find('$') != std::string_view::npos) return {};
  return std::string(rest);
}

std::string sourcedPath(const std::string& testRoot, const std::string& file,
                        const std::string& name) {
  std::string path = rooted(testRoot, name);
  if (!base::isRegularFile(path)) path = base::joinPath(base::dirName(file), name);
  return base::isRegularFile(path) ? path : std::string();
}

std::vector<std::string> sourcedFiles(const std::string& testRoot, const std::string& file,
                                      std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& line : base::split(text, '\n')) {
    const std::string name = sourcedName(line);
    if (name.empty()) continue;
    if (std::string path = sourcedPath(testRoot, file, name); !path.empty())
      out.push_back(std::move(path));
  }
  return out;
}

std::string withoutExtension(const std::string& path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a folder name, so "a.d/b" is returned whole.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path;
  return path.substr(0, dot);
}

}  // namespace vantrel::driver
