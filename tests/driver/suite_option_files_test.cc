/*
 * Checks how a suite's my.cnf turns into server parameters and how these combine with the options
 * of a single case. The first test reads one option file and looks at the two resulting lists, the
 * parameters kept and the options dropped with a reason. The second goes through
 * CaseOptionsReader, which finds the file for a case, falls back to the test root's defaults and
 * lays other options over it.
 */
#include "driver/config/suite_option_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/config/case_options.h"
#include "driver/temp_tree_util.h"

namespace vantrel::driver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempTree;

TEST(SuiteOptionFilesTest, ServerGroupsBecomeParametersWithoutPlacingOptions) {
  TempTree tree;
  // The text mixes groups that count with groups that do not: options from mysqld, mysqld.1 and
  // server reach the results, while those from client and mysqld.2 appear in neither list.
  const std::string path = tree.write("my.cnf",
                                      "!include base.cnf\n"
                                      "[mysqld]\n"
                                      "character-set-server=utf8mb4\n"
                                      "datadir=/var/lib/mysql\n"
                                      "loose-bind-address=::\n"
                                      "disable-getopt-prefix-matching\n"
                                      "loose-innodb_data_file_path=ibdata1:12M:autoextend\n"
                                      "secure-file-priv= @ENV.MYSQLTEST_VARDIR\n"
                                      "loose-ssl-ca=@ENV.MYSQL_TEST_DIR/std_data/cacert.pem\n"
                                      "init-connect='SET @a = 1'\n"
                                      "report-port=@mysqld.1.port\n"
                                      "[client]\nuser=nobody\n"
                                      "[mysqld.1]\nloose-enable-performance-schema\n"
                                      "[mysqld.2]\nserver-id=2\n"
                                      "[server]\nloose-aria\n");
  tree.write("base.cnf", "[mysqld]\ncharacter-set-server=latin1\nlocal-infile\n");
  auto file = readOptionFile(path);
  ASSERT_TRUE(file) << file.error().text();
  // Expected order is that of first appearance, with the include read first: character-set-server
  // stays in front but takes the later utf8mb4. A reference such as @ENV.MYSQLTEST_VARDIR becomes
  // ${MYSQLTEST_VARDIR}.
  const SuiteBaseOptions options = suiteBaseOptions(*file);
  // The later character-set-server replaces the included one in place.
  EXPECT_THAT(options.parameters, ElementsAre("character-set-server=utf8mb4", "local-infile",
                                              "secure-file-priv=${MYSQLTEST_VARDIR}",
                                              "loose-ssl-ca=${MYSQL_TEST_DIR}/std_data/cacert.pem",
                                              "loose-enable-performance-schema", "loose-aria"));
  // The reason follows the option name as written, so a loose- prefix stays in the text although
  // the option is recognised without it.
  EXPECT_THAT(options.dropped,
              ElementsAre("datadir: set by the adapter", "loose-bind-address: set by the adapter",
                          "disable-getopt-prefix-matching: set by the adapter",
                          "loose-innodb_data_file_path: set by the adapter",
                          "init-connect: a value a server parameter cannot carry",
                          "report-port: unknown reference @mysqld.1.port"));
}

TEST(SuiteOptionFilesTest, CasesTakeTheSuiteFileUnderTheirOwnOptions) {
  TempTree tree;
  tree.addCase("own", "a");
  tree.addCase("plain", "b");
  tree.addCase("broken", "c");
  tree.write("include/default_mysqld.cnf",
             "[mysqld]\nkey_buffer_size=1M\nsort_buffer_size=256K\nmax_heap_table_size=1M\n");
  // The include path is relative to the including file, so from cases/own it leads up to the
  // include folder of the test root.
  tree.write("cases/own/my.cnf",
             "!include ../../include/default_mysqld.cnf\n[mysqld.1]\nserver-id=7\n");
  tree.write("cases/own/t/a.opt", "--key_buffer_size=2M");
  tree.write("cases/broken/my.cnf", "[mysqld]\n!include nowhere.cnf\n");
  // The listed option stands for a default applied to all cases: its 512K must win over the 256K
  // from the option file.
  CaseOptionRules rules{tree.path(), {"sort_buffer_size=512K"}, {}, false};
  CaseOptionsReader reader(rules);
  // Builds the case's full name and its test and result paths. It is tied to reader, which is why
  // the last check below calls external directly.
  auto forCase = [&](const std::string& suite, const std::string& name) {
    return reader.forCase({suite + "." + name, tree.at("cases/" + suite + "/t/" + name + ".test"),
                           tree.at("cases/" + suite + "/r/" + name + ".result")});
  };
  // An override replaces the value in place: key_buffer_size goes from 1M to the 2M of a.opt but
  // stays first. server-id comes last, since its group follows the include.
  EXPECT_THAT(forCase("own", "a").parameters,
              ElementsAre("key_buffer_size=2M", "sort_buffer_size=512K", "max_heap_table_size=1M",
                          "server-id=7"));
  // A suite without my.cnf takes the test root's defaults.
  EXPECT_THAT(forCase("plain", "b").parameters,
              ElementsAre("key_buffer_size=1M", "sort_buffer_size=512K", "max_heap_table_size=1M"));
  EXPECT_THAT(forCase("broken", "c").skipReason,
              HasSubstr("suite option file: " + tree.at("cases/broken/my.cnf") + ":2:"));

  // Servers vantrel does not start keep their own settings.
  rules.suiteOptionFiles = false;
  // With suiteOptionFiles off, none of the three values from the default file remain and only the
  // option from the rules is left.
  CaseOptionsReader external(rules);
  EXPECT_THAT(
      external
          .forCase({"plain.b", tree.at("cases/plain/t/b.test"), tree.at("cases/plain/r/b.result")})
          .parameters,
      ElementsAre("sort_buffer_size=512K"));
}

}  // namespace
}  // namespace vantrel::driver
