/*
 * Exercises lockClient with real flock locks on a scratch file. Each open() makes its own open
 * file description, so three descriptors within one process contend as separate processes would.
 * One lock is followed through blocked, shared and released; a bad descriptor then checks the
 * error text.
 */
#include "instance/client_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <thread>

#include "base/unique_fd.h"
#include "instance_util.h"

namespace vantrel::instance {
namespace {

using namespace std::chrono_literals;

TEST(ClientLockTest, SharedLockWaitsForExclusiveHolderUnderTheContext) {
  testing::TempDir dir;
  std::string path = dir.path() + "/dovrix.clients";
  base::UniqueFd holder(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  base::UniqueFd ours(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  base::UniqueFd other(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(holder && ours && other);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);

  // Blocked by the exclusive holder until the context ends.
  base::Status st = lockClient(base::Context::background().withTimeout(100ms), ours.get(), path);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().has(base::ErrorKind::kDeadlineExceeded));

  // Released while waiting: the lock is taken, and it is shared.
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    ::flock(holder.get(), LOCK_UN);
  });
  st = lockClient(base::Context::background().withTimeout(10s), ours.get(), path);
  // Joined before the assertions, because an ASSERT that returns past a joinable std::thread would
  // terminate the process.
  release.join();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(lockClient(base::Context::background(), other.get(), path));
  // LOCK_NB makes the conflict with the shared locks show up as an immediate failure instead of
  // hanging the test.
  EXPECT_NE(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

  // Closing our descriptors releases the lock.
  ours.reset();
  other.reset();
  EXPECT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
}

TEST(ClientLockTest, BadDescriptorNamesThePath) {
  base::Status st = lockClient(base::Context::background(), -1, "/x/dovrix.clients");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "flock /x/dovrix.clients: bad file descriptor");
}

}  // namespace
}  // namespace vantrel::instance
