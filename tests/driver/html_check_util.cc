/*
 * Runs external programs through the shell and turns their output into values that tests can
 * compare. Page checks go through a Python parser whose output is split into fact lines, which are
 * then filtered by key. Rendering runs headless Chromium with the same capture helper, so paths
 * are quoted before they join a command line.
 */
#include "html_check_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>

#include "temp_tree_util.h"

namespace vantrel::driver::testing {
namespace {

// The standard output of `command` run by the shell, and its exit status.
std::string capture(const std::string& command, int& status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    status = -1;
    return out;
  }
  std::array<char, 65536> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // pclose waits for the shell and yields a wait status, not an exit code; a shell ended by a
  // signal has no exit code and gives -1.
  const int st = ::pclose(p);
  status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string shellQuoted(const std::string& s) {
  std::string q = "'";
  // A single quote can't be escaped inside single quotes, so each one closes the string, adds \'
  // and reopens it: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

std::vector<std::string> pageFacts(const std::string& path) {
  int status = 0;
  const std::string out = capture(
      "python3 " VANTREL_SOURCE_DIR "/tests/driver/data/html_page_facts.py " + shellQuoted(path),
      status);
  std::vector<std::string> lines;
  // A parser failure becomes a fact with key "error", so a test expecting no such facts fails on
  // it too.
  if (status != 0) lines.push_back("error parser exited with " + std::to_string(status));
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::vector<std::string> factValues(const std::vector<std::string>& facts, const std::string& key) {
  std::vector<std::string> values;
  // The space keeps a key from matching a longer one: "tag" takes "script 1" from "tag script 1"
  // but skips "tags 2".
  const std::string prefix = key + " ";
  for (const std::string& line : facts)
    if (line.rfind(prefix, 0) == 0) values.push_back(line.substr(prefix.size()));
  return values;
}

std::optional<std::string> findChromium() {
  for (const char* candidate : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(candidate, X_OK) == 0) return std::string(candidate);
  return std::nullopt;
}

Rendered renderPage(const std::string& chromium, const std::string& path,
                    const std::string& screenshot) {
  TempTree profile;
  const std::string common =
      shellQuoted(chromium) +
      " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
      "--disable-background-networking --disable-component-update --disable-sync "
      "--enable-logging=stderr --v=0 --window-size=1280,1600 --user-data-dir=" +
      shellQuoted(profile.path());
  const std::string url = shellQuoted("file://" + path);
  Rendered r;
  const std::string log = profile.path() + "/vantrel-test-stderr.log";
  r.dom =
      capture("timeout 120 " + common + " --dump-dom " + url + " 2>" + shellQuoted(log), r.status);
  r.log = readFile(log);
  // The screenshot needs a second browser run, whose output is dropped; its failure replaces the
  // zero status.
  if (r.status == 0 && !screenshot.empty()) {
    int shot = 0;
    capture("timeout 120 " + common + " --screenshot=" + shellQuoted(screenshot) + " " + url +
                " >/dev/null 2>&1",
            shot);
    if (shot != 0) r.status = shot;
  }
  return r;
}

}  // namespace vantrel::driver::testing
