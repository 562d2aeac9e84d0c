// Runs test scripts through an interpreter whose output goes to memory, with
// the script files in a temporary directory that serves as the test root.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "casescript/interpreter/interpreter.h"
#include "casescript/results/output_writer.h"

namespace vantrel::casescript::testing {

class ScriptRunner {
 public:
  ScriptRunner() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-script-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    root_ = tmpl;
    in.files.root = root_;
    in.out.setSink(&sink);
  }
  ~ScriptRunner() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ScriptRunner(const ScriptRunner&) = delete;
  ScriptRunner& operator=(const ScriptRunner&) = delete;

  // Writes `content` to `name` below the test root, creating directories.
  void writeFile(const std::string& name, std::string_view content) {
    std::filesystem::path path = std::filesystem::path(root_) / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary);
    f << content;
  }

  // Runs `script` as the test file "t.test".
  base::Status run(std::string_view script,
                   const base::Context& ctx = base::Context::background()) {
    writeFile("t.test", script);
    return in.file(ctx, "t.test", 0);
  }

  // Everything written so far (flushed).
  std::string output() {
    (void)in.out.flush();
    return sink.text();
  }

  const std::string& root() const { return root_; }

  StringSink sink;
  Interpreter in;

 private:
  std::string root_;
};

}  // namespace vantrel::casescript::testing
