/*
 * Implements the scratch directories, shell scripts and process probes that the instance tests
 * share. The wait functions poll every 10 ms against a steady clock, so a change of the system
 * time cannot stretch or cut their 10 s limit.
 */
#include "instance_util.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vantrel::instance::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern holds the real directory name only after this
  // call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void writeScript(const std::string& path, const std::string& body) {
  {
    // The inner block closes the stream, so the script is completely written before anybody can
    // run it.
    std::ofstream f(path, std::ios::trunc);
    f << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(path.c_str(), 0755);
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Signal 0 only probes. A failure such as EPERM still proves that the process exists; ids of 0 or
// below would address process groups.
bool processExists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

bool waitProcessGone(pid_t pid) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (processExists(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool processAlive(pid_t pid) {
  if (!processExists(pid)) return false;
  // /proc/<pid>/stat: "pid (comm) S ...", where comm may hold anything.
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // In "7 (a) b) S 1" only the last ')' ends the name, and the state follows two characters later.
  // A process reaped since the check above gives an empty text and counts as dead.
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state != 'Z' && state != 'X';
}

bool waitProcessDead(pid_t pid) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (processAlive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

pid_t waitPidFile(const std::string& path) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::string text = readFile(path);
    // The newline marks a finished write: "12" read from a half-written "1234\n" is not taken for
    // an id.
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string dovrixAdapter() {
  std::string path = VANTREL_DOVRIX;
  return ::access(path.c_str(), X_OK) == 0 ? path : "";
}

}  // namespace vantrel::instance::testing
