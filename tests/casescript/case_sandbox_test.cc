// The case's file sandbox and the case-file commands: copies inside the case
// directory, fixtures, temporary directories, listings, the expected-error
// rule of file commands, and the required query against the MariaDB
// stand-in.
#include "casescript/files/case_sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/temp_dirs.h"
#include "casescript/files/server_query.h"
#include "casescript/interpreter/case_file_commands.h"
#include "casescript/interpreter/commands.h"
#include "casescript/interpreter/interpreter.h"
#include "casescript/script/script_errors.h"
#include "casescript/session/session.h"
#include "mysql/server_error.h"
#include "server_util.h"

namespace vantrel::casescript {
namespace {

namespace fs = std::filesystem;

// An empty string stands for success, so a failed comparison with "" prints the error's text.
std::string errorText(const base::Status& st) { return st ? "" : st.error().text(); }

// A directory removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    auto made = base::makeTempDir(fs::temp_directory_path().string(), "vantrel-sandbox-");
    // A constructor can't hold a fatal assertion, so a failure is only recorded and the path stays
    // empty.
    EXPECT_TRUE(made) << made.error().text();
    if (made) path_ = *made;
  }
  ~TempDir() { (void)base::removeTree(path_); }
  // A copy would remove the same directory a second time, and while the first object still used
  // it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Makes missing parent directories first and writes the bytes unchanged. An existing file is
// replaced.
void writeFile(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Every path below `dir`, relative to it, with the content of files.
std::set<std::string> snapshot(const fs::path& dir) {
  // A set makes the result independent of the order in which the file system returns entries.
  std::set<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = e.path().lexically_relative(dir).string();
    // A file becomes "name=content" and anything else only its name, so comparing two snapshots
    // shows changed content as well as added or missing entries.
    entries.insert(e.is_regular_file() ? rel + "=" + readFile(e.path()) : rel);
  }
  return entries;
}

// One case: an interpreter over the test root `root` with its own case
// directory, output in memory, and the file commands called directly.
class CaseFixture {
 public:
  explicit CaseFixture(const std::string& root) {
    // The test root is where the fixtures are looked up; the case directory set next takes the
    // files the case writes.
    in.files.root = root;
    in.files.dir = caseDir.path();
    // Lets arguments name the case directory as $mysql_tmp_dir, as scripts do.
    in.vars.put("mysql_tmp_dir", caseDir.path());
    // Output goes to memory, where output() picks it up.
    in.out.setSink(&sink);
  }

  // Builds the call that a handler expects and invokes it directly, without parsing a script.
  // `body` is the text a command such as write_file takes from the lines after it, and `expected`
  // is the list an --error before the command would supply.
  base::Status run(CommandHandler handler, std::string_view name, std::string_view args,
                   std::string_view body = "", const ErrorList& expected = {}) {
    ScriptItem item;
    item.body = ScriptText(std::string(body));
    // A local, like `item`, because the call is used only until the handler returns.
    std::string text = std::string(name) + " " + std::string(args);
    CommandCall call{base::Context::background(), name, args, text, item, 0, expected};
    return handler(in, call);
  }

  base::Status write(std::string_view args, std::string_view body) {
    return run(writeFileCommand, "write_file", args, body);
  }
  base::Status cat(std::string_view args, const ErrorList& expected = {}) {
    return run(catFileCommand<false>, "cat_file", args, "", expected);
  }
  base::Status remove(std::string_view args, const ErrorList& expected = {}) {
    return run(removeFileCommand, "remove_file", args, "", expected);
  }

  // Returns what was written since the last call and clears it, so one check doesn't see the
  // output of an earlier one. The flush comes first because output may still be buffered in front
  // of the sink.
  std::string output() {
    (void)in.out.flush();
    std::string text = sink.text();
    sink.clear();
    return text;
  }

  // Declared first, so it is destroyed last: the directory outlives the interpreter that works in
  // it.
  TempDir caseDir;
  StringSink sink;
  Interpreter in;
};

class CaseSandboxTest : public ::testing::Test {
 protected:
  TempDir root;
};

// Two cases share one test root and write the same name. Neither sees the other's file, and the
// root must look the same afterwards as before.
TEST_F(CaseSandboxTest, ParallelCasesWriteTheirOwnCopies) {
  writeFile(fs::path(root.path()) / "std/keep.txt", "keep\n");
  const std::set<std::string> before = snapshot(root.path());
  CaseFixture a(root.path());
  CaseFixture b(root.path());
  ASSERT_EQ(errorText(a.write("std/out.txt", "from a\n")), "");
  ASSERT_EQ(errorText(b.write("std/out.txt", "from b\n")), "");
  ASSERT_EQ(errorText(a.write("std/keep.txt", "shadow\n")), "");
  ASSERT_EQ(errorText(a.cat("std/out.txt")), "");
  EXPECT_EQ(a.output(), "from a\n");
  ASSERT_EQ(errorText(b.cat("std/out.txt")), "");
  EXPECT_EQ(b.output(), "from b\n");
  // A written name shadows the fixture for this case only.
  ASSERT_EQ(errorText(a.cat("std/keep.txt")), "");
  EXPECT_EQ(a.output(), "shadow\n");
  ASSERT_EQ(errorText(b.cat("std/keep.txt")), "");
  EXPECT_EQ(b.output(), "keep\n");
  EXPECT_EQ(snapshot(root.path()), before);
  // Copies are named by a number and the base name, counted per case: the first name written gets
  // 0, the second 1. Reading them back takes no number.
  EXPECT_EQ(snapshot(a.caseDir.path()),
            (std::set<std::string>{"0-out.txt=from a\n", "1-keep.txt=shadow\n"}));
}

// Tries names that point elsewhere: parent steps, absolute paths, a symbolic link, directories and
// the root itself. In all of these cases the written file must be a numbered copy directly in the
// case directory.
TEST_F(CaseSandboxTest, EveryWriteLandsDirectlyInTheCaseDirectory) {
  TempDir outside;
  // Following this link on a write would leave the root, which the check of `outside` below would
  // show.
  fs::create_symlink(outside.path(), fs::path(root.path()) / "link");
  CaseFixture c(root.path());
  // Starts with the case directory's path but leaves it through "..", so comparing the unresolved
  // prefix would not be enough.
  const std::string escape = c.caseDir.path() + "/../escape.txt";
  const std::string absolute = outside.path() + "/abs.txt";
  struct Case {
    std::string name;
    std::string copy;  // the file it must land in, inside the case directory
  };
  // The number grows by one per write, so the order of these entries is part of the expected
  // names. The name after it is the last part of the resolved path: nothing for "/", and the
  // directory's own name for ".".
  const std::vector<Case> cases = {
      {"a.txt", "0-a.txt"},
      {"b/a.txt", "1-a.txt"},
      {"../../x.txt", "2-x.txt"},
      {absolute, "3-abs.txt"},
      {"link/s.txt", "4-s.txt"},
      {"/", "5-"},
      {"dir/", "6-dir"},
      {".", "7-" + fs::path(root.path()).filename().string()},
      {"$mysql_tmp_dir", "8-" + fs::path(c.caseDir.path()).filename().string()},
      {escape, "9-escape.txt"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(errorText(c.write(k.name, k.name)), "");
    // The name itself is used as content, so a copy mixed up with another one would show.
    EXPECT_EQ(readFile(fs::path(c.caseDir.path()) / k.copy), k.name);
    // The same name reads back its copy.
    ASSERT_EQ(errorText(c.cat(k.name)), "");
    EXPECT_EQ(c.output(), k.name);
  }
  // The link counts as one entry and isn't entered, so the root holds nothing new.
  EXPECT_EQ(snapshot(root.path()), std::set<std::string>{"link"});
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(fs::exists(fs::path(c.caseDir.path()).parent_path() / "escape.txt"));
  // One file per name: no write shared a copy or left an additional file.
  EXPECT_EQ(snapshot(c.caseDir.path()).size(), cases.size());
}

TEST_F(CaseSandboxTest, WriteTwiceFailsUntilRemoved) {
  CaseFixture c(root.path());
  ASSERT_EQ(errorText(c.write("f.txt", "1")), "");
  // END is the optional second argument of write_file; the name is still f.txt, so the write meets
  // the first copy.
  base::Status again = c.write("f.txt END", "2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().systemErrno(), EEXIST);
  ASSERT_EQ(errorText(c.remove("f.txt")), "");
  // Removal frees the name, so the same path can be written again with new content.
  ASSERT_EQ(errorText(c.write("f.txt", "3")), "");
  ASSERT_EQ(errorText(c.cat("f.txt")), "");
  EXPECT_EQ(c.output(), "3");
}

// Wrong arguments are script errors with an exact text. Undefined variables expand to nothing, so
// "$nothing" passes the count of arguments and fails later for want of a name.
TEST_F(CaseSandboxTest, ArgumentErrors) {
  CaseFixture c(root.path());
  struct Case {
    CommandHandler handler;
    std::string name, args, want;
  };
  const std::vector<Case> cases = {
      {writeFileCommand, "write_file", "", "invalid write_file arguments \"\""},
      {writeFileCommand, "write_file", "a b c", "invalid write_file arguments \"a b c\""},
      {writeFileCommand, "write_file", "$nothing", "write_file requires a filename"},
      {catFileCommand<false>, "cat_file", "a END", "invalid cat_file arguments \"a END\""},
      {catFileCommand<true>, "hex_file", " ", "invalid hex_file arguments \" \""},
      {removeFileCommand, "remove_file", "$nothing", "remove_file requires a filename"},
      {requireCommand, "require", "a b", "invalid require arguments \"a b\""},
      {fixtureDirCommand, "fixture_dir", "  ", "fixture_dir requires a directory"},
      {fixtureDirCommand, "fixture_dir", "fx",
       "fixture_dir requires a logical name and fixture directory"},
      {tempDirCommand, "temp_dir", "", "temp_dir requires a directory"},
      {tempDirCommand, "temp_dir", "a b", "temp_dir requires one logical name"},
      {tempDirCommand, "temp_dir", "..", "temp_dir requires a single directory name"},
      {tempDirCommand, "temp_dir", "a/b", "temp_dir requires a single directory name"},
      {tempDirCommand, "temp_dir", "/abs", "temp_dir requires a single directory name"},
      {tempDirCommand, "temp_dir", "$nothing", "temp_dir requires a single directory name"},
      {listFilesCommand, "list_files", "", "list_files requires a directory"},
      {listFilesCommand, "list_files", "d md5 x", "invalid list_files arguments"},
      // A second field other than a mode is a name pattern, never a path.
      {listFilesCommand, "list_files", "d sub/*",
       "list_files pattern \"sub/*\" must match names, not paths"},
  };
  // The cases share one fixture, so any trace that a refused command left would still be there at
  // the end.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name + " " + k.args);
    base::Status st = c.run(k.handler, k.name, k.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), k.want);
    EXPECT_TRUE(st.error().has(base::ErrorKind::kScript));
  }
  // A refused command must not record a path or a directory mapping.
  EXPECT_TRUE(c.in.files.paths.empty());
  EXPECT_TRUE(c.in.files.dirs.empty());
}

TEST_F(CaseSandboxTest, CatAndHexFile) {
  // Holds a normal \r\n, a \r before a \r\n, and a lone \r at the end.
  writeFile(fs::path(root.path()) / "crlf.txt", "a\r\nb\r\r\n\r");
  writeFile(fs::path(root.path()) / "empty.txt", "");
  CaseFixture c(root.path());
  ASSERT_EQ(errorText(c.cat("crlf.txt")), "");
  // cat_file drops just the one \r right before a \n: "\r\r\n" becomes "\r\n", and the last \r
  // stays.
  EXPECT_EQ(c.output(), "a\nb\r\n\r");
  ASSERT_EQ(errorText(c.run(catFileCommand<true>, "hex_file", "crlf.txt")), "");
  // hex_file shows the bytes as they are on disk, including the \r that cat_file drops, and ends
  // with a newline.
  EXPECT_EQ(c.output(), "610d0a620d0d0a0d\n");
  ASSERT_EQ(errorText(c.run(catFileCommand<true>, "hex_file", "empty.txt")), "");
  // An empty file still gives the closing newline.
  EXPECT_EQ(c.output(), "\n");
  // A directory is not read as a file.
  EXPECT_NE(errorText(c.cat(".")), "");
}

// A file command counts as error 1 when it fails and as error 0 when it succeeds. With an expected
// list the result has to match one of its entries; without one, a failure is passed on unless the
// case continues on errors.
TEST_F(CaseSandboxTest, ExpectedErrorRuleOfFileCommands) {
  writeFile(fs::path(root.path()) / "there.txt", "x");
  const ErrorList none;
  const ErrorList success = {ExpectedError{0, ""}};
  const ErrorList failure = {ExpectedError{1, ""}};
  // Carries the number 1 as well, yet must not match: an entry with an SQLSTATE never fits a file
  // command.
  const ErrorList byState = {ExpectedError{1, "HY000"}};
  // Only the second entry fits, which shows that the whole list is searched.
  const ErrorList either = {ExpectedError{1062, ""}, ExpectedError{1, ""}};
  struct Case {
    std::string name;
    std::string file;
    ErrorList expected;
    bool continueOnError;
    std::string want;  // a prefix of the error text; empty: success
  };
  const std::vector<Case> cases = {
      {"missing, error 1", "nope.txt", failure, false, ""},
      {"missing, one of a list", "nope.txt", either, false, ""},
      {"missing, error 0", "nope.txt", success, false,
       "cat_file \"nope.txt\": expected error 0, got 1 (open "},
      {"missing, SQLSTATE never matches", "nope.txt", byState, false,
       "cat_file \"nope.txt\": expected error SHY000, got 1 (open "},
      {"present, error 1", "there.txt", failure, false,
       "cat_file \"there.txt\": expected error 1, got 0 (<nil>)"},
      {"present, error 0", "there.txt", success, false, ""},
      {"missing, abort on error", "nope.txt", none, false, "open "},
      {"missing, continue on error", "nope.txt", none, true, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new fixture per case, so the continueOnError setting doesn't carry over.
    CaseFixture c(root.path());
    c.in.log.continueOnError = k.continueOnError;
    std::string got = errorText(c.cat(k.file, k.expected));
    // Only the beginning is compared, because the rest holds the full path and the system's
    // message.
    EXPECT_EQ(got.substr(0, k.want.size()), k.want);
    // Needed beside the prefix check: an empty `want` is a prefix of any text, so an unexpected
    // error would otherwise pass.
    EXPECT_EQ(got.empty(), k.want.empty()) << got;
  }
}

// Removal acts on the case's own copy, not on the file of that name in the test root.
TEST_F(CaseSandboxTest, RemoveFileNeverTouchesFixtures) {
  writeFile(fs::path(root.path()) / "std/data/x.txt", "fixture");
  CaseFixture c(root.path());
  // Never written: its registered copy does not exist.
  EXPECT_NE(errorText(c.remove("std/data/x.txt")), "");
  // This failure is an ordinary error 1, so an expected error turns it into success.
  EXPECT_EQ(errorText(c.remove("std/data/x.txt", {ExpectedError{1, ""}})), "");
  EXPECT_EQ(readFile(fs::path(root.path()) / "std/data/x.txt"), "fixture");
  // Through a fixture mapping it is refused outright.
  ASSERT_EQ(errorText(c.run(fixtureDirCommand, "fixture_dir", "fx std/data")), "");
  // The refusal isn't subject to the expected-error rule: it comes through although error 1 is
  // expected here.
  EXPECT_EQ(errorText(c.remove("fx/x.txt", {ExpectedError{1, ""}})),
            "read-only fixture \"fx/x.txt\"");
  // The file doesn't exist yet; being below a fixture mapping is enough to refuse it.
  EXPECT_EQ(errorText(c.write("fx/new.txt", "")), "read-only fixture \"fx/new.txt\"");
  ASSERT_EQ(errorText(c.cat("fx/x.txt")), "");
  EXPECT_EQ(c.output(), "fixture");
  // The case directory itself is not "inside" it: nothing of it goes.
  EXPECT_NE(errorText(c.remove("$mysql_tmp_dir")), "");
  EXPECT_TRUE(fs::is_directory(c.caseDir.path()));
  EXPECT_EQ(snapshot(root.path()).count("std/data/x.txt=fixture"), 1u);
}

// A path that already lies in the case directory is used as it is, so the command finds files
// which the script never wrote through write_file.
TEST_F(CaseSandboxTest, RemoveFileOfAFileTheServerWroteIntoTheCaseDirectory) {
  CaseFixture c(root.path());
  writeFile(fs::path(c.caseDir.path()) / "o.txt", "by the server");
  ASSERT_EQ(errorText(c.remove("$mysql_tmp_dir/o.txt")), "");
  EXPECT_FALSE(fs::exists(fs::path(c.caseDir.path()) / "o.txt"));
  // Used in place, the path needs no entry that maps it to a copy.
  EXPECT_TRUE(c.in.files.paths.empty());
  // Gone now: a second removal fails.
  EXPECT_NE(errorText(c.remove("$mysql_tmp_dir/o.txt")), "");
}

// The server's own directories are private to the worker: the file commands
// read, write and remove there in place, where the server finds the files;
// among the instance's own files (and outside the area) writes still go to
// copies.
TEST_F(CaseSandboxTest, OpenDirectoriesOfTheServerAreaAreUsedInPlace) {
  TempDir area;
  const fs::path data = fs::path(area.path()) / "mysqld.1/data";
  fs::create_directories(data / "test");
  fs::create_directories(fs::path(area.path()) / "tmp");
  CaseFixture c(root.path());
  c.in.files.area.root = area.path();
  c.in.files.area.dataDir = data.string();
  // Only what lies below these two directories is used in place; `mysqld.1`, the parent of the
  // data directory, isn't listed.
  c.in.files.area.openDirs = {data.string(), area.path() + "/tmp"};
  const std::string inData = (data / "test/x.txt").string();
  ASSERT_EQ(errorText(c.write(inData, "3\n")), "");
  // Read directly from disk: the file is at the very path that was given, not in the case
  // directory.
  EXPECT_EQ(readFile(inData), "3\n");
  ASSERT_EQ(errorText(c.write(area.path() + "/tmp/y.txt", "y")), "");
  EXPECT_EQ(readFile(area.path() + "/tmp/y.txt"), "y");
  // A file the server wrote there is removed in place.
  writeFile(data / "test/out.txt", "by the server");
  ASSERT_EQ(errorText(c.cat(inData)), "");
  EXPECT_EQ(c.output(), "3\n");
  ASSERT_EQ(errorText(c.remove((data / "test/out.txt").string())), "");
  EXPECT_FALSE(fs::exists(data / "test/out.txt"));
  ASSERT_EQ(errorText(c.remove(inData)), "");
  EXPECT_FALSE(fs::exists(inData));
  // The rest of the area (the instance's own files) is not open.
  ASSERT_EQ(errorText(c.write(area.path() + "/mysqld.1/console.log", "x")), "");
  EXPECT_FALSE(fs::exists(fs::path(area.path()) / "mysqld.1/console.log"));
  // The number is still 0, so the writes made in place above took none.
  EXPECT_TRUE(fs::exists(fs::path(c.caseDir.path()) / "0-console.log"));
  EXPECT_TRUE(snapshot(root.path()).empty());
}

// A fixture directory has to exist and be a directory when it is mapped; both failures leave the
// mappings as they were.
TEST_F(CaseSandboxTest, FixtureDirErrors) {
  writeFile(fs::path(root.path()) / "plain.txt", "");
  CaseFixture c(root.path());
  base::Status missing = c.run(fixtureDirCommand, "fixture_dir", "fx no/such");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().systemErrno(), ENOENT);
  EXPECT_EQ(errorText(c.run(fixtureDirCommand, "fixture_dir", "fx plain.txt")),
            "\"" + root.path() + "/plain.txt\" is not a directory");
  EXPECT_TRUE(c.in.files.dirs.empty());
}

TEST_F(CaseSandboxTest, TempDirIsAlwaysEmptyAndWritable) {
  writeFile(fs::path(root.path()) / "std/data/f.txt", "fixture");
  CaseFixture c(root.path());
  // Temporary directories sit below "dirs", apart from the numbered copies at the top of the case
  // directory.
  const fs::path tmp = fs::path(c.caseDir.path()) / "dirs/t";
  ASSERT_EQ(errorText(c.run(tempDirCommand, "temp_dir", "t")), "");
  ASSERT_EQ(errorText(c.write("t/f.txt", "old")), "");
  EXPECT_EQ(readFile(tmp / "f.txt"), "old");
  // Full access for the owner and none for group or others.
  EXPECT_EQ((fs::status(tmp).permissions() & fs::perms::all), fs::perms::owner_all);
  // Reused directly, and reused after a fixture mapping hid it: empty each time.
  ASSERT_EQ(errorText(c.run(tempDirCommand, "temp_dir", "t")), "");
  EXPECT_TRUE(fs::is_empty(tmp));
  ASSERT_EQ(errorText(c.write("t/f.txt", "again")), "");
  // Maps the same logical name to a fixture; reads of t/f.txt now reach the fixture instead of the
  // temporary directory.
  ASSERT_EQ(errorText(c.run(fixtureDirCommand, "fixture_dir", "t std/data")), "");
  ASSERT_EQ(errorText(c.cat("t/f.txt")), "");
  EXPECT_EQ(c.output(), "fixture");
  // Takes the name back. The emptying must hit the temporary directory and not the fixture the
  // name pointed to until now, which the checks below confirm.
  ASSERT_EQ(errorText(c.run(tempDirCommand, "temp_dir", "t")), "");
  EXPECT_TRUE(fs::is_empty(tmp));
  EXPECT_NE(errorText(c.cat("t/f.txt")), "");
  EXPECT_EQ(readFile(fs::path(root.path()) / "std/data/f.txt"), "fixture");
  // Files below a mapped directory are found through the mapping and aren't recorded one by one.
  EXPECT_TRUE(c.in.files.paths.empty());
}

// Tests the lookup on its own, with paths that needn't exist: the longest mapped directory that
// contains the path is replaced by its target, and the rest is appended.
TEST_F(CaseSandboxTest, MappedDirDeepestWins) {
  CaseSandbox s;
  s.root = "/r";
  // Nested in the mapping above, so paths below /r/a/b have two candidates, and three with "/".
  s.dirs["/r/a"] = CaseDir{"/x", false};
  s.dirs["/r/a/b"] = CaseDir{"/y", true};
  s.dirs["/"] = CaseDir{"/z", false};
  struct Case {
    std::string path, mapped;
  };
  // The match is by whole names: /r/ab is not inside /r/a and falls to the mapping of "/", giving
  // /z/r/ab. An exact match such as "/" gives the target without a trailing slash.
  for (const Case& k : std::vector<Case>{{"/r/a", "/x"},
                                         {"/r/a/c/d", "/x/c/d"},
                                         {"/r/a/b/c", "/y/c"},
                                         {"/r/ab", "/z/r/ab"},
                                         {"/", "/z"}}) {
    MappedPath m = s.mappedDir(k.path);
    ASSERT_NE(m.dir, nullptr) << k.path;
    EXPECT_EQ(m.path, k.mapped) << k.path;
  }
  // Without the catch-all mapping nothing covers /r/ab, and the result has no directory.
  s.dirs.erase("/");
  EXPECT_EQ(s.mappedDir("/r/ab").dir, nullptr);
  // A relative name is placed below the root and cleaned before the lookup: a/../a/b/f becomes
  // /r/a/b/f, and so /y/f.
  EXPECT_EQ(s.readable("a/../a/b/f"), "/y/f");
  // An unmapped name simply stays below the root.
  EXPECT_EQ(s.readable("elsewhere"), "/r/elsewhere");
}

// Without a case directory there is nowhere to put a copy, so a write is refused and doesn't fall
// back to the test root.
TEST_F(CaseSandboxTest, NoCaseDirectoryNoWrites) {
  CaseSandbox s;
  s.root = root.path();
  auto copy = s.writable("a.txt");
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().text(), "no case directory");
  // A relative directory is refused as well.
  s.dir = "relative";
  EXPECT_FALSE(s.writable("a.txt"));
}

class ListFilesTest : public CaseSandboxTest {
 protected:
  // Fills one fixture directory with unsorted lines, a \r\n and a missing last newline, an empty
  // file, a hidden name, a name holding a pattern character, and a subdirectory.
  void SetUp() override {
    const fs::path d = fs::path(root.path()) / "lst";
    writeFile(d / "b.txt", "b2\nb1\n");
    writeFile(d / "a.txt", "x\r\ny");
    writeFile(d / "c.dat", "");
    writeFile(d / ".hidden", "h\n");
    writeFile(d / "w*.txt", "star\n");
    fs::create_directories(d / "sub");
  }

  // Runs list_files with `args` (expanded like a script's) and returns what
  // it wrote, with its error text in `error`.
  std::string list(CaseFixture& c, std::string_view args, std::string* error) {
    // Some tests expect an error after partial output, so both are returned and nothing is
    // asserted here.
    base::Status st = c.run(listFilesCommand, "list_files", args);
    *error = errorText(st);
    return c.output();
  }
};

// Names come sorted, and the mode decides what follows or precedes a name. No match is an empty
// listing without an error, while a missing directory or a malformed pattern is an error.
TEST_F(ListFilesTest, ModesAndPatterns) {
  struct Case {
    std::string args, want, error;
  };
  // In [^a-b] the caret negates the set, so a.txt and b.txt drop out. The contents modes print the
  // name on its own line first: sorted_contents of b.txt turns b2, b1 into b1, b2, and an empty
  // file leaves only its name.
  const std::vector<Case> cases = {
      {"lst", ".hidden\na.txt\nb.txt\nc.dat\nsub\nw*.txt\n", ""},
      {"lst/", ".hidden\na.txt\nb.txt\nc.dat\nsub\nw*.txt\n", ""},
      {"lst/*.txt", "a.txt\nb.txt\nw*.txt\n", ""},
      {"lst/[^a-b]*", ".hidden\nc.dat\nsub\nw*.txt\n", ""},
      {"lst/[ab].t?t", "a.txt\nb.txt\n", ""},
      {"lst/?.dat contents", "c.dat\n", ""},
      {"lst/a.txt contents", "a.txt\nx\r\ny", ""},
      {"lst/b.txt sorted_contents", "b.txt\nb1\nb2\n", ""},
      {"lst/c.dat sorted_contents", "c.dat\n", ""},
      {"lst/*.txt md5",
       "e65975bbb212f40b0b9224d0ed17136d a.txt\n08eed734f4c08fc334bea7db0d0f2098 b.txt\n"
       "038a1253d7a9e4682deb72cd68c3a328 w*.txt\n",
       ""},
      {"lst/missing", "", ""},
      {"lst/missing contents", "", ""},
      {"lst/*.none", "", ""},
      // A subdirectory is listed like a file; reading it fails after its name.
      {"lst/s* contents", "sub\n", "read "},
      {"lst/[a", "", "syntax error in pattern \"[a\""},
      {"lst/[]", "", "syntax error in pattern \"[]\""},
      {"nodir/*", "", "open "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.args);
    CaseFixture c(root.path());
    std::string error;
    EXPECT_EQ(list(c, k.args, &error), k.want);
    // The texts in the table are beginnings only, since system messages continue with paths and
    // reasons.
    EXPECT_EQ(error.substr(0, k.error.size()), k.error);
    EXPECT_EQ(error.empty(), k.error.empty()) << error;
  }
}

// Calls listFiles directly, so the backslashes reach the pattern without the command's own
// handling of its arguments.
TEST_F(ListFilesTest, QuotedPatternCharacters) {
  CaseFixture c(root.path());
  // The backslash makes the star an ordinary character of the name.
  ASSERT_EQ(errorText(listFiles(c.in.files, c.in.out, "lst/w\\*.txt", ListMode::kNames)), "");
  EXPECT_EQ(c.output(), "w*.txt\n");
  // Inside brackets a backslash quotes too, so the set holds just the dot.
  ASSERT_EQ(errorText(listFiles(c.in.files, c.in.out, "lst/[\\.]*", ListMode::kNames)), "");
  EXPECT_EQ(c.output(), ".hidden\n");
  // A backslash at the end has nothing to quote and makes the pattern invalid.
  EXPECT_FALSE(listFiles(c.in.files, c.in.out, "lst/x\\", ListMode::kNames));
}

TEST_F(ListFilesTest, SandboxCopiesAndTempDirs) {
  CaseFixture c(root.path());
  std::string error;
  ASSERT_EQ(errorText(c.write("lst/a.txt", "mine\n")), "");
  // A written file is listed under its copy's name; patterns read the directory.
  EXPECT_EQ(list(c, "lst/a.txt contents", &error), "0-a.txt\nmine\n");
  // A pattern is matched against the fixture directory itself, so the original a.txt appears and
  // not the copy 0-a.txt.
  EXPECT_EQ(list(c, "lst/a.*", &error), "a.txt\n");
  ASSERT_EQ(errorText(c.run(tempDirCommand, "temp_dir", "t")), "");
  ASSERT_EQ(errorText(c.write("t/z.txt", "z\n")), "");
  ASSERT_EQ(errorText(c.write("t/y.txt", "y\n")), "");
  // A temporary directory is listed through its mapping. z.txt was written first, yet y.txt comes
  // first, as listings are sorted by name.
  EXPECT_EQ(list(c, "t md5", &error),
            "009520053b00386d1173f3988c55d192 y.txt\na8a78d0ff555c931f045b6f448129846 z.txt\n");
  EXPECT_EQ(list(c, "t", &error), "y.txt\nz.txt\n");
  EXPECT_EQ(error, "");
}

// The required query against the MariaDB stand-in.
class RequireTest : public CaseSandboxTest {
 protected:
  void SetUp() override {
    std::string why;
    server_ = testing::SharedServer::get(why);
    ASSERT_NE(server_, nullptr) << why;
  }

  // A case whose "default" session is connected to the server. It is returned by pointer, so the
  // interpreter and its directory stay where they were built.
  std::unique_ptr<CaseFixture> connected() {
    auto c = std::make_unique<CaseFixture>(root.path());
    c->in.sessions.config = server_->tcpSettings();
    auto s = openSession(base::Context::background(), c->in.sessions.config);
    // Not fatal, since this function returns a value; the test then goes on without a session.
    EXPECT_TRUE(s) << s.error().text();
    if (s) c->in.sessions.add("default", std::move(*s));
    return c;
  }

  testing::SharedServer* server_ = nullptr;
};

// `require` names a file, and the next required query must produce exactly its text. A difference
// or a failed query skips the case; a file that can't be opened is a real error.
TEST_F(RequireTest, CapturedOutputDecides) {
  // The expected text is what a query logs: the statement, the column name and the row.
  writeFile(fs::path(root.path()) / "r/one.inc", "SELECT 1 AS a;\na\n1\n");
  // The row says 1 where the query returns 2, so just the last line differs.
  writeFile(fs::path(root.path()) / "r/two.inc", "SELECT 2 AS a;\na\n1\n");
  const std::string one = root.path() + "/r/one.inc";
  const std::string two = root.path() + "/r/two.inc";
  struct Case {
    std::string file, statement, want;
    bool skip;
  };
  const std::vector<Case> cases = {
      {"r/one.inc", "SELECT 1 AS a", "", false},
      {"r/two.inc", "SELECT 2 AS a", "require " + two + ": query output differs", true},
      {"r/one.inc", "SELECT * FROM no_such_table",
       "require " + one +
           ": query failed: SELECT * FROM no_such_table\nError 1146 (42S02): "
           "Table 'test.no_such_table' doesn't exist",
       true},
      {"r/none.inc", "SELECT 1", "open " + root.path() + "/r/none.inc: no such file or directory",
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.statement);
    auto c = connected();
    // Written before the query, to show that capturing neither loses nor mixes up earlier output.
    ASSERT_EQ(errorText(c->in.out.write("before\n")), "");
    // Only records the file; even a missing one isn't noticed before the query runs.
    ASSERT_EQ(errorText(c->run(requireCommand, "require", k.file)), "");
    base::Status st =
        requiredQuery(c->in, base::Context::background(), k.statement, StatementRun{});
    EXPECT_EQ(errorText(st), k.want);
    if (!st) {
      EXPECT_EQ(st.error().has(base::ErrorKind::kSkip), k.skip);
      // The server's error survives only as text in the message. If it could still be found in the
      // chain, a caller might take the skip for a failed statement.
      EXPECT_EQ(mysql::asServerError(st.error()), nullptr);
    }
    // The requirement is used up by one query, whether that passed or not, so the next statement
    // runs normally.
    EXPECT_TRUE(c->in.files.require.empty());
    // Nothing of the required query reaches the case output.
    EXPECT_EQ(c->output(), "before\n");
  }
}

// Both sides must agree on the files: the server has to read the copy the case wrote, and the case
// has to read what the server writes.
TEST_F(RequireTest, ServerReadsAndWritesSandboxFiles) {
  auto c = connected();
  ASSERT_EQ(errorText(c->write("std/in.txt", "from the case")), "");
  ASSERT_EQ(errorText(c->run(tempDirCommand, "temp_dir", "t")), "");
  // serverQuery turns the script's file names into paths the server can open: std/in.txt becomes
  // the case's copy, and t/o.txt a file in the temporary directory.
  auto sent =
      serverQuery(c->in.files, "SELECT LOAD_FILE('std/in.txt') INTO OUTFILE 't/o.txt'", false);
  ASSERT_TRUE(sent) << sent.error().text();
  // Keeps the statement out of the output, so that only the file's text is left to compare.
  c->in.log.queryLog = false;
  ASSERT_EQ(errorText(c->in.sql(base::Context::background(), *sent)), "");
  ASSERT_EQ(errorText(c->cat("t/o.txt")), "");
  // The newline comes from INTO OUTFILE, which ends a row with one; the file the case wrote had
  // none.
  EXPECT_EQ(c->output(), "from the case\n");
  // A file the server wrote by the case directory's own path is removed in place.
  auto direct = serverQuery(c->in.files,
                            "SELECT 1 INTO OUTFILE '" + c->caseDir.path() + "/direct.txt'", false);
  ASSERT_TRUE(direct);
  ASSERT_EQ(errorText(c->in.sql(base::Context::background(), *direct)), "");
  ASSERT_TRUE(fs::exists(fs::path(c->caseDir.path()) / "direct.txt"));
  ASSERT_EQ(errorText(c->remove("$mysql_tmp_dir/direct.txt")), "");
  // Checked on disk, because the command could also have reported success without touching the
  // server's file.
  EXPECT_FALSE(fs::exists(fs::path(c->caseDir.path()) / "direct.txt"));
}

}  // namespace
}  // namespace vantrel::casescript
