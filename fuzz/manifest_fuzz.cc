// Arbitrary bytes as a case-list manifest, selected against a small fixed
// test root. Every selected case must be one of the root's cases, each at
// most once, and an error must come without a partial list.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "driver/config/case_selection.h"

namespace {

// A test root with three cases, made once per process and left in /tmp for
// the fuzzer's lifetime.
const std::string& testRoot() {
  static const std::string root = [] {
    char pattern[] = "/tmp/vantrel-manifest-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    const std::string r = pattern;
    for (const char* dir : {"/cases", "/cases/t", "/cases/r", "/cases/a", "/cases/a/t",
                            "/cases/a/r", "/cases/a/b", "/cases/a/b/t", "/cases/a/b/r"}) {
      if (::mkdir((r + dir).c_str(), 0700) != 0) std::abort();
    }
    for (const char* c : {"/cases/t/x", "/cases/a/t/y", "/cases/a/b/t/z"}) {
      std::ofstream(r + c + ".test") << "echo 1;\n";
    }
    for (const char* c : {"/cases/r/x", "/cases/a/r/y", "/cases/a/b/r/z"}) {
      std::ofstream(r + c + ".result") << "1\n";
    }
    return r;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantrel::driver;
  const std::string& root = testRoot();
  {
    std::ofstream manifest(root + "/m.list", std::ios::binary | std::ios::trunc);
    manifest.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  auto cases = selectCases(root, {}, "m.list");
  if (!cases) return 0;
  if (cases->empty()) std::abort();
  const std::set<std::string> known = {"x", "a.y", "a/b.z"};
  std::set<std::string> seen;
  for (const SelectedCase& c : *cases) {
    if (known.count(c.name) == 0) std::abort();
    if (!seen.insert(c.name).second) std::abort();
  }
  return 0;
}
