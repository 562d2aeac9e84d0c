/*
 * Checks how configureEndpoint turns a run directory into a unix socket address: directly while
 * the path fits, otherwise through a short link directory under /tmp, which removeAlias deletes
 * again. Run directories are built to an exact byte count so that both sides of the limit are hit.
 */
#include "instance/endpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "instance_util.h"

namespace vantrel::instance {
namespace {

// A run directory under `base` whose socket path is exactly `length` bytes.
std::string runDirWithSocketLength(const std::string& base, size_t length) {
  // With a base of 24 bytes and a length of 107, fixed is 24 + 13 + 1 = 38, which leaves a name of
  // 69 bytes.
  const size_t fixed = base.size() + std::string("/run/sql.sock").size() + 1;  // "/" + name
  EXPECT_GT(length, fixed);
  return base + "/" + std::string(length - fixed, 'd') + "/run";
}

TEST(EndpointTest, SocketPathUpTo107BytesIsUsedDirectly) {
  testing::TempDir dir;
  std::string runDir = runDirWithSocketLength(dir.path(), 107);
  mysql::ConnectionSettings s;
  // Set to another value first, so the check below proves that it is overwritten.
  s.network = "tcp";
  std::string alias;
  ASSERT_TRUE(configureEndpoint(s, alias, runDir));
  EXPECT_EQ(s.network, "unix");
  EXPECT_EQ(s.address, runDir + "/sql.sock");
  EXPECT_EQ(s.address.size(), 107U);
  EXPECT_EQ(alias, "");
}

TEST(EndpointTest, LongerSocketPathGoesThroughTmpAlias) {
  testing::TempDir dir;
  std::string runDir = runDirWithSocketLength(dir.path(), 108);
  mysql::ConnectionSettings s;
  std::string alias;
  ASSERT_TRUE(configureEndpoint(s, alias, runDir));
  EXPECT_EQ(s.network, "unix");
  ASSERT_EQ(alias.rfind("/tmp/vantrel-", 0), 0U) << alias;
  EXPECT_EQ(s.address, alias + "/sql.sock");
  EXPECT_LE(s.address.size(), kMaxSocketPath);

  struct stat st;
  ASSERT_EQ(::stat(alias.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  // The link dangles until the server creates its socket.
  EXPECT_EQ(std::filesystem::read_symlink(s.address).string(), runDir + "/sql.sock");

  // The alias lies outside the TempDir, whose destructor would leave it behind.
  ASSERT_TRUE(removeAlias(alias));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(alias)));
}

TEST(EndpointTest, AliasRemovalFailureNamesThePathInLowerCase) {
  const std::string bad = "/tmp/" + std::string(300, 'a');  // one name above NAME_MAX
  base::Status st = removeAlias(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "remove " + bad + ": file name too long");
}

}  // namespace
}  // namespace vantrel::instance
