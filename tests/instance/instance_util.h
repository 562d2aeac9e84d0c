// Helpers for the instance tests: scratch directories and fake servers.
#pragma once

#include <sys/types.h>

#include <string>

namespace vantrel::instance::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Writes an executable /bin/sh script with `body` at `path`.
void writeScript(const std::string& path, const std::string& body);

// The whole content of a file ("" when it cannot be read).
std::string readFile(const std::string& path);

// True while `pid` names a process or an unreaped zombie.
bool processExists(pid_t pid);

// Waits up to 10 s until `pid` is gone (reaped); returns whether it is.
bool waitProcessGone(pid_t pid);

// True while `pid` names a process that has not died yet (a zombie counts as
// dead: whoever inherited it may never reap it).
bool processAlive(pid_t pid);

// Waits up to 10 s until `pid` has died (see processAlive); returns whether it has.
bool waitProcessDead(pid_t pid);

// The process id written as text into `path`, waiting up to 10 s for it; -1
// when it never appears.
pid_t waitPidFile(const std::string& path);

// The MariaDB stand-in the build made, or "" when it is missing.
std::string dovrixAdapter();

}  // namespace vantrel::instance::testing
