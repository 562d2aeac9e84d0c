/*
 * Checks how option files are read and how references in their values are resolved. Most tests
 * give readOptionFile() a loader over an in-memory map, so includes, loops and missing files are
 * set up by path alone; the last one reads an installed file when there is one. Resolution is a
 * second step, run on the file that reading returned, and values keep their references until then.
 */
#include "driver/config/option_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/error.h"

namespace vantrel::driver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Files held in memory, keyed by path.
OptionFileLoader memoryFiles(std::map<std::string, std::string> files) {
  // The loader owns the map, so it can outlive the call that made it. An unknown path fails with
  // ENOENT and a text beginning with "open", which the error cases below rely on.
  return [files = std::move(files)](const std::string& path) -> base::Result<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return base::systemError("open " + path, ENOENT);
    return it->second;
  };
}

// An entry without a value shows as its bare name, which tells it apart from one with an equals
// sign.
std::vector<std::string> entryTexts(const OptionFileGroup& g) {
  std::vector<std::string> out;
  for (const OptionFileEntry& e : g.entries)
    out.push_back(e.name + (e.value ? "=" + *e.value : ""));
  return out;
}

TEST(OptionFileTest, ReadsGroupsEntriesCommentsAndDirectives) {
  // The hash sign is tried in several places: it starts a comment at the head of a line or after a
  // space behind a value, but it is kept inside quotes and right after the equals sign. With an
  // exclamation mark behind it, it is a directive. One header ends in a carriage return, which
  // must not become part of the name.
  auto file =
      readOptionFile("/s/my.cnf", memoryFiles({{"/s/my.cnf",
                                                "# heading\n"
                                                "[mysqld]\n"
                                                "local-infile\n"
                                                "open-files-limit=    1024\n"
                                                "; another comment\n"
                                                "loose-performance-schema-instrument='%=ON'\n"
                                                "init-connect = \"SET @a = 1 # kept\"\n"
                                                "key_buffer_size=1M  # trailing\n"
                                                "ignore-db-dirs=#rocksdb\n"
                                                "[mysqld.1]\r\n"
                                                "#!run-master-sh\n"
                                                "port=3306\n"
                                                "[mysqld]\n"
                                                "character-set-server=latin1\n"}}));
  ASSERT_TRUE(file) << file.error().text();
  // Two groups from three headers: the second [mysqld] continues the first, so its entry is the
  // seventh of group 0.
  ASSERT_EQ(file->groups.size(), 2u);
  EXPECT_THAT(
      entryTexts(file->groups[0]),
      ElementsAre("local-infile", "open-files-limit=1024",
                  "loose-performance-schema-instrument=%=ON", "init-connect=SET @a = 1 # kept",
                  "key_buffer_size=1M", "ignore-db-dirs=#rocksdb", "character-set-server=latin1"));
  EXPECT_EQ(file->groups[0].entries[6].line, 14);
  EXPECT_EQ(file->groups[1].name, "mysqld.1");
  EXPECT_THAT(file->groups[1].directives, ElementsAre("run-master-sh"));
  // Lookup treats dashes and underscores alike, though the entry keeps the spelling of the file.
  EXPECT_EQ(file->value("mysqld", "key-buffer-size"), "1M");
  // The option is there but has no value, so an empty result does not prove that it is absent.
  EXPECT_EQ(file->value("mysqld", "local_infile"), std::nullopt);
}

TEST(OptionFileTest, IncludesRelativeToTheIncludingFileKeepingTheGroupInForce) {
  // The include is resolved from /root/suite, giving /root/include/base.cnf. That file ends in
  // [client], yet b=2 after the include must still go to [mysqld].
  auto file = readOptionFile(
      "/root/suite/my.cnf",
      memoryFiles({{"/root/suite/my.cnf", "[mysqld]\na=1\n!include ../include/base.cnf\nb=2\n"},
                   {"/root/include/base.cnf", "[mysqld]\nbase=1\n[client]\nuser=x\n"}}));
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_THAT(entryTexts(*file->group("mysqld")), ElementsAre("a=1", "base=1", "b=2"));
  EXPECT_THAT(entryTexts(*file->group("client")), ElementsAre("user=x"));
  EXPECT_EQ(file->group("mysqld")->entries[1].file, "/root/include/base.cnf");
}

TEST(OptionFileTest, ErrorsNameTheFileAndLine) {
  struct Case {
    std::map<std::string, std::string> files;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{"/a.cnf", "\nloose-x=1\n"}}, "/a.cnf:2: \"loose-x=1\" is outside any group"},
      {{{"/a.cnf", "[mysqld\n"}}, "/a.cnf:1: unterminated group header"},
      {{{"/a.cnf", "[mysqld]\nx='open\n"}}, "/a.cnf:2: unterminated quote"},
      {{{"/a.cnf", "[mysqld]\n!include missing.cnf\n"}}, "/a.cnf:2: open /missing.cnf"},
      {{{"/a.cnf", "[x]\n!include b.cnf\n"}, {"/b.cnf", "\n!include a.cnf\n"}},
       "/b.cnf:2: /a.cnf includes itself"},
      {{{"/a.cnf", "!include a.cnf\n"}}, "/a.cnf:1: /a.cnf includes itself"},
      {{{"/a.cnf", "!includex b\n"}}, "/a.cnf:1: unknown directive"},
      {{{"/a.cnf", "[x]\n=1\n"}}, "/a.cnf:2: option without a name"},
  };
  for (const Case& c : cases) {
    auto file = readOptionFile("/a.cnf", memoryFiles(c.files));
    ASSERT_FALSE(file) << c.want;
    EXPECT_THAT(file.error().text(), HasSubstr(c.want));
  }
}

TEST(OptionFileTest, BoundsIncludeDepth) {
  std::map<std::string, std::string> files;
  // Each file includes the next. With the limit of 16 these are f0 to f17, and f17 names an f18
  // that does not exist, so the depth error has to come before the chain runs out.
  for (int i = 0; i < kMaxOptionFileDepth + 2; ++i) {
    files["/f" + std::to_string(i) + ".cnf"] = "!include f" + std::to_string(i + 1) + ".cnf\n";
  }
  auto file = readOptionFile("/f0.cnf", memoryFiles(files));
  ASSERT_FALSE(file);
  EXPECT_THAT(file.error().text(), HasSubstr("includes nest deeper than 16"));
}

TEST(OptionFileTest, ResolvesReferences) {
  auto file = readOptionFile("/my.cnf", memoryFiles({{"/my.cnf",
                                                      "[mysqld.1]\nport=3306\n"
                                                      "[mysqld.2]\nmaster=@mysqld.1.port\n"
                                                      "[loop]\na=@loop.b\nb=@loop.a\n"}}));
  ASSERT_TRUE(file) << file.error().text();
  OptionReferenceValues values;
  values.env = {{"MYSQLTEST_VARDIR", "/w/var"}};
  values.instance = [](std::string_view group,
                       std::string_view option) -> std::optional<std::string> {
    // Supplies a value the file lacks; the port of the same group comes from the file itself.
    if (group == "mysqld.1" && option == "socket") return "/w/run/sql.sock";
    return std::nullopt;
  };
  struct Case {
    std::string value;
    std::string want;  // or the error's text
    bool ok = true;
  };
  // A resolved value is resolved again: @mysqld.2.master gives @mysqld.1.port, which gives 3306.
  // An at sign inside a word or at its end is no reference and stays as it is. Following a chain
  // back to its start is an error, not an endless loop.
  const std::vector<Case> cases = {
      {"@ENV.MYSQLTEST_VARDIR/std_data/x.pem", "/w/var/std_data/x.pem"},
      {"@mysqld.2.master", "3306"},
      {"@mysqld.1.socket", "/w/run/sql.sock"},
      {"root@localhost and a@", "root@localhost and a@"},
      {"@ENV.NOPE", "unknown reference @ENV.NOPE", false},
      {"@mysqld.3.port", "unknown reference @mysqld.3.port", false},
      {"@loop.a", "reference @loop.a refers to itself", false},
  };
  for (const Case& c : cases) {
    auto got = resolveOptionReferences(c.value, *file, values);
    if (c.ok) {
      ASSERT_TRUE(got) << c.value << ": " << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << c.value;
      // The whole text is compared here, not a part of it.
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

TEST(OptionFileTest, ReadsTheInstalledSuiteDefaults) {
  const std::string path = "/usr/share/mysql/mysql-test/include/default_my.cnf";
  // The file belongs to a separate package, so its absence skips the test instead of failing it.
  if (access(path.c_str(), R_OK) != 0) GTEST_SKIP() << "mariadb-test-data is not installed";
  auto file = readOptionFile(path);
  ASSERT_TRUE(file) << file.error().text();
  // Checked before the lookups so that a missing group stops the test.
  ASSERT_NE(file->group("mysqld"), nullptr);
  EXPECT_EQ(file->value("mysqld", "character-set-server"), "latin1");
  EXPECT_EQ(file->value("mysqld", "secure-file-priv"), "@ENV.MYSQLTEST_VARDIR");
  ASSERT_NE(file->group("mysqld.1"), nullptr);
  EXPECT_THAT(file->group("mysqld.1")->directives, ElementsAre("run-master-sh"));
  EXPECT_EQ(file->value("ENV", "MASTER_MYPORT"), "@mysqld.1.port");
}

}  // namespace
}  // namespace vantrel::driver
