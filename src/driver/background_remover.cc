#include "driver/background_remover.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/temp_dirs.h"

namespace vantrel::driver {

BackgroundRemover::~BackgroundRemover() { (void)finish(); }

void BackgroundRemover::remove(std::string path) {
  std::lock_guard lock(mu_);
  try {
    threads_.emplace_back([this, path = std::move(path)] { record(base::removeTree(path)); });
  } catch (const std::system_error&) {
    if (auto err = base::removeTree(path).optionalError()) errors_.push_back(*err);
  }
}

base::Status BackgroundRemover::finish() {
  std::vector<std::thread> running;
  {
    std::lock_guard lock(mu_);
    running.swap(threads_);
  }
  for (std::thread& t : running) t.join();
  std::lock_guard lock(mu_);
  std::optional<base::Error> joined = base::joinErrors(errors_);
  errors_.clear();
  return joined;
}

void BackgroundRemover::record(base::Status removed) {
  if (removed) return;
  std::lock_guard lock(mu_);
  errors_.push_back(removed.error());
}

base::Status removeInBackground(BackgroundRemover& remover, const std::string& path) {
  for (int n = 1;; ++n) {
    const std::string aside = fmt::format("{}.removing-{}", path, n);
    // Never onto an existing name: a plain rename would replace an empty
    // directory that a removal still under way is about to delete.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      return base::systemError("rename " + path + " " + aside, errno);
    }
    remover.remove(aside);
    return base::ok();
  }
}

}  // namespace vantrel::driver
