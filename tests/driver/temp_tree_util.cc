#include "temp_tree_util.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vantrel::driver::testing {

namespace fs = std::filesystem;

TempTree::TempTree() {
  std::string pattern = (fs::temp_directory_path() / "vantrel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempTree::~TempTree() {
  std::error_code ec;
  // Tests may leave directories without permissions behind.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory() && !it->is_symlink())
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::string TempTree::at(const std::string& rel) const { return path_ + "/" + rel; }

std::string TempTree::write(const std::string& rel, const std::string& content) const {
  fs::path p = at(rel);
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

std::string TempTree::mkdir(const std::string& rel) const {
  fs::create_directories(at(rel));
  return at(rel);
}

std::string TempTree::symlink(const std::string& target, const std::string& rel) const {
  fs::path p = at(rel);
  fs::create_directories(p.parent_path());
  fs::create_symlink(target, p);
  return p.string();
}

void TempTree::addCase(const std::string& suite, const std::string& name) const {
  std::string dir = suite.empty() ? "cases" : "cases/" + suite;
  write(dir + "/t/" + name + ".test", "SELECT 1;\n");
  write(dir + "/r/" + name + ".result", "SELECT 1;\n1\n1\n");
}

std::string readFile(const std::string& path) {
  // Streaming the buffer (rather than iterating over it) turns a failed read
  // into a stream state instead of an exception: files under /proc vanish
  // with their process between opening and reading.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

}  // namespace vantrel::driver::testing
