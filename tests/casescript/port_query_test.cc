// The port query against a server without our mysql_port() function: a
// stock server answers "SELECT @@port" instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "casescript/session/session.h"
#include "instance/instance.h"
#include "mysql/connection.h"

namespace vantrel::casescript {
namespace {

// A directory of its own under the temporary directory, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vt-port-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(PortQueryTest, FallsBackToThePortVariableWithoutTheFunction) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const base::Context ctx = base::Context::background().withTimeout(std::chrono::seconds(60));
  auto inst = instance::openWithParameters(ctx, VANTREL_DOVRIX, dir.path(), {});
  ASSERT_TRUE(inst) << inst.error().text();
  const mysql::ConnectionSettings root = (*inst)->options();

  auto withFunction = sqlPort(ctx, root);
  ASSERT_TRUE(withFunction) << withFunction.error().text();

  auto conn = mysql::Connection::connect(ctx, root);
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE((*conn)->exec(ctx, "DROP FUNCTION mysql_port"));
  ASSERT_TRUE((*conn)->close());

  // With and without a default database (a stock MySQL says 1046 then).
  for (const std::string database : {"", "test"}) {
    SCOPED_TRACE(database);
    mysql::ConnectionSettings s = root;
    s.database = database;
    auto fallback = sqlPort(ctx, s);
    ASSERT_TRUE(fallback) << fallback.error().text();
    EXPECT_EQ(*fallback, *withFunction);
  }
  EXPECT_TRUE((*inst)->close());
}

}  // namespace
}  // namespace vantrel::casescript
