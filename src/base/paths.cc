/*
 * Works on paths as text, with cleanPath as the common last step: the joins, absPath and dirName
 * all pass their result through it. Symbolic links are not consulted, so "a/../b" becomes "b" even
 * where a is a link.
 */
#include "base/paths.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vantrel::base {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    // A ".." removes the last kept name. With none left it is dropped in a rooted path and kept in
    // a relative one, so "/../a" gives "/a" and "a/../../b" gives "../b".
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

std::string joinPath(std::string_view a, std::string_view b, std::string_view c) {
  return joinPath(joinPath(a, b), c);
}

Result<std::string> absPath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return cleanPath(p);
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return systemError("getwd", errno);
    buf.resize(buf.size() * 2);
  }
  // Cuts the buffer at the terminator getcwd wrote; otherwise the NUL padding would become part of
  // the path.
  buf.resize(std::char_traits<char>::length(buf.data()));
  return joinPath(buf, p);
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string dirName(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/a" yield "/" instead of an empty string. A trailing slash counts as
  // a separator, so "a/b/" yields "a/b".
  return cleanPath(p.substr(0, slash + 1));
}

}  // namespace vantrel::base
