// The commands that change files and directories, run as scripts through the
// interpreter: where their paths lead in the case's sandbox (copies, the
// server's open directories, directories of the case's own), how their
// outcome meets expected errors, and what they refuse.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/temp_dirs.h"
#include "script_runner.h"

namespace vantrel::casescript {
namespace {

namespace fs = std::filesystem;

std::string errorText(const base::Status& st) { return st ? "" : st.error().text(); }

std::string readFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class Dir {
 public:
  Dir() {
    auto made = base::makeTempDir(fs::temp_directory_path().string(), "vantrel-filetool-");
    EXPECT_TRUE(made) << made.error().text();
    if (made) path_ = *made;
  }
  ~Dir() { (void)base::removeTree(path_); }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A case with a case directory and a server file area whose data directory
// and tmp are open, as a worker gives it; $vardir, $tmp and $datadir name
// them.
class FileToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data = fs::path(area.path()) / "mysqld.1/data";
    tmp = fs::path(area.path()) / "tmp";
    fs::create_directories(data / "test");
    fs::create_directories(tmp);
    CaseSandbox& files = runner.in.files;
    files.dir = caseDir.path();
    files.area.root = area.path();
    files.area.dataDir = data.string();
    files.area.openDirs = {data.string(), tmp.string()};
    runner.in.vars.put("vardir", area.path());
    runner.in.vars.put("tmp", tmp.string());
    runner.in.vars.put("datadir", data.string());
  }

  std::string run(std::string_view script, std::string* error = nullptr) {
    base::Status st = runner.run(script);
    if (error) {
      *error = errorText(st);
    } else {
      EXPECT_EQ(errorText(st), "");
    }
    return runner.output();
  }

  Dir area;
  Dir caseDir;
  fs::path data, tmp;
  testing::ScriptRunner runner;
};

TEST_F(FileToolTest, WriteCopyMoveAndCompareInTheServerArea) {
  const std::string out = run(R"(--write_line "first line" $tmp/a.txt
--write_line "" $tmp/a.txt
append_file $tmp/a.txt;
appended $tmp
END_OF
EOF
--append_file $tmp/b.txt END
only
END
--cat_file $tmp/a.txt
--copy_file $tmp/a.txt $datadir/test/c.txt
--error 1
--copy_file $tmp/b.txt $datadir/test/c.txt
--diff_files $tmp/a.txt $datadir/test/c.txt
--error 1
--diff_files $tmp/a.txt $tmp/b.txt
--move_file $datadir/test/c.txt $tmp/b.txt
--file_exists $tmp/b.txt
--error 1
--file_exists $datadir/test/c.txt
--chmod 0600 $tmp/b.txt
--echo done
)");
  EXPECT_EQ(out, "first line\n\nappended $tmp\nEND_OF\ndone\n");
  // The body is copied as written: variables in it are not expanded.
  EXPECT_EQ(readFile(tmp / "b.txt"), "first line\n\nappended $tmp\nEND_OF\n");
  EXPECT_FALSE(fs::exists(data / "test/c.txt"));
  EXPECT_EQ(fs::status(tmp / "b.txt").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  // Nothing landed below the test root but the script itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(runner.root()), {}), 1);
}

// What a command reads into memory is held within the case's budget beside
// everything else: two files that each fit fail together in diff_files, and
// a file fails in cat_file once variables hold most of the budget.
TEST_F(FileToolTest, FilesReadCountAgainstTheMemoryBudget) {
  const std::string big(600 << 10, 'x');
  std::ofstream(tmp / "a.txt", std::ios::binary) << big;
  std::ofstream(tmp / "b.txt", std::ios::binary) << big;
  runner.in.budget.setLimit(size_t{1} << 20);
  const std::string budget =
      " exceeds the case memory budget of 1 MiB (memory-budget in vantrel.yaml)";
  const std::string b = (tmp / "b.txt").string();
  struct Case {
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"--cat_file $tmp/a.txt\n", ""},
      {"--diff_files $tmp/a.txt $tmp/b.txt\n", "t.test:1: diff_files \"" + b + "\"" + budget},
      {"let $v = 0123456789abcdef;\nlet $i = 15;\nwhile ($i) {\n  let $v = $v$v;\n  dec $i;\n}\n"
       "--cat_file $tmp/b.txt\n",
       "t.test:7: cat_file \"" + b + "\"" + budget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    std::string error;
    const std::string out = run(c.script, &error);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(out.size(), c.error.empty() ? big.size() : 0u);
    runner.sink.clear();
  }
}

TEST_F(FileToolTest, DirectoriesWildcardsAndListings) {
  const std::string out = run(R"(let $d = $tmp/work;
--mkdir $d
--error 1
--mkdir $d
--write_line x $d/t1.frm
--write_line y $d/t1.ibd
--write_line z $d/t2.ibd
--mkdir $d/sub
--list_files $d t1*
--echo --
--list_files $d *.ibd
--echo --
--list_files_write_file $tmp/listing.txt $d *.ibd
--list_files_append_file $tmp/listing.txt $d t1*
--cat_file $tmp/listing.txt
--echo --
--mkdir $tmp/copy
--copy_files_wildcard $d $tmp/copy t?.ibd
--list_files $tmp/copy
--echo --
--remove_files_wildcard $d *.ibd
--remove_files_wildcard $d
--list_files $d
--rmdir $d
--error 1
--rmdir $d
)");
  EXPECT_EQ(out,
            "t1.frm\nt1.ibd\n--\nt1.ibd\nt2.ibd\n--\n"
            "t1.ibd\nt2.ibd\nt1.frm\nt1.ibd\n--\n"
            "t1.ibd\nt2.ibd\n--\n"
            "sub\n");
  EXPECT_FALSE(fs::exists(tmp / "work"));
  EXPECT_EQ(readFile(tmp / "copy/t2.ibd"), "z\n");
}

// A directory in the server's area is made where the server finds it (as a
// DATA DIRECTORY, say); one outside it, or among the instance's own files,
// becomes one of the case's own: the test root stays untouched, and
// everything below the name leads into it.
TEST_F(FileToolTest, DirectoriesInTheAreaInPlaceOthersTheCasesOwn) {
  writeFile(fs::path(runner.root()) / "std/fixture.txt", "fixture\n");
  const std::string out = run(R"(--mkdir $vardir/data-dir
--write_line in-area $vardir/data-dir/a.txt
--mkdir $vardir/mysqld.1/own
--mkdir std/made
--copy_file std/fixture.txt $vardir/mysqld.1/own/f.txt
--write_line more $vardir/mysqld.1/own/f.txt
--copy_file std/fixture.txt std/made/f.txt
--list_files $vardir/mysqld.1/own
--cat_file $vardir/mysqld.1/own/f.txt
--error 1
--move_file std/fixture.txt std/moved.txt
--error 1
--chmod 0600 std/fixture.txt
--rmdir $vardir/mysqld.1/own
--error 1
--file_exists $vardir/mysqld.1/own/f.txt
)");
  EXPECT_EQ(out, "f.txt\nfixture\nmore\n");
  EXPECT_EQ(readFile(fs::path(area.path()) / "data-dir/a.txt"), "in-area\n");
  EXPECT_FALSE(fs::exists(fs::path(area.path()) / "mysqld.1/own"));
  EXPECT_FALSE(fs::exists(fs::path(runner.root()) / "std/made"));
  EXPECT_EQ(readFile(fs::path(runner.root()) / "std/fixture.txt"), "fixture\n");
  EXPECT_EQ(fs::status(fs::path(runner.root()) / "std/fixture.txt").permissions() &
                fs::perms::owner_write,
            fs::perms::owner_write);
  // The case's own directories: "own" is gone again, "made" stays.
  std::vector<std::string> own;
  for (const auto& e : fs::directory_iterator(fs::path(caseDir.path()) / "made"))
    own.push_back(e.path().filename().string());
  ASSERT_EQ(own.size(), 1u);
  EXPECT_TRUE(own[0].ends_with("-made")) << own[0];
}

// Links the server or a step left in an open directory never lead a write
// out of the case's files.
TEST_F(FileToolTest, SymbolicLinksAreNotFollowedOut) {
  Dir outside;
  writeFile(fs::path(outside.path()) / "keep.txt", "keep\n");
  fs::create_directory_symlink(outside.path(), tmp / "out");
  fs::create_symlink(fs::path(outside.path()) / "keep.txt", tmp / "link.txt");
  const fs::perms before = fs::status(fs::path(outside.path()) / "keep.txt").permissions();
  std::string error;
  run("--write_line x $tmp/out/new.txt\n", &error);
  EXPECT_NE(error.find("leads outside the case's files"), std::string::npos) << error;
  run("--copy_file $tmp/link.txt $tmp/out/keep2.txt\n", &error);
  EXPECT_NE(error.find("leads outside the case's files"), std::string::npos) << error;
  run("--write_line x $tmp/link.txt\n", &error);
  EXPECT_NE(error, "");
  run("--chmod 0777 $tmp/link.txt\n", &error);
  EXPECT_NE(error, "");
  // rmdir and the wildcard removal take the links themselves away.
  run("--remove_files_wildcard $tmp link*\n--rmdir $tmp/out\n", &error);
  EXPECT_NE(error, "") << "a link to a directory is not a directory";
  run("--remove_files_wildcard $tmp *\n");
  EXPECT_FALSE(fs::exists(tmp / "link.txt"));
  EXPECT_EQ(readFile(fs::path(outside.path()) / "keep.txt"), "keep\n");
  EXPECT_EQ(fs::status(fs::path(outside.path()) / "keep.txt").permissions(), before);
}

TEST_F(FileToolTest, ExpectedErrorsAndAbortOnError) {
  std::string error;
  // Without an expected error a failure ends the case.
  run("--file_exists $tmp/none\n--echo not reached\n", &error);
  EXPECT_NE(error.find("none"), std::string::npos) << error;
  // "error 0" on a failure and "error 1" on a success are both mismatches.
  run("--error 0\n--file_exists $tmp/none\n", &error);
  EXPECT_NE(error.find("file_exists \"" + tmp.string() + "/none\": expected error 0, got 1"),
            std::string::npos)
      << error;
  run("--write_line x $tmp/one\n--error 1\n--file_exists $tmp/one\n", &error);
  EXPECT_NE(error.find("expected error 1, got 0 (<nil>)"), std::string::npos) << error;
  // With abort-on-error off a failure is dropped.
  EXPECT_EQ(run("--disable_abort_on_error\n--diff_files $tmp/one $tmp/none\n--echo on\n"), "on\n");
}

TEST_F(FileToolTest, ArgumentErrors) {
  struct Case {
    std::string script, error;
  };
  const std::vector<Case> cases = {
      {"--write_line onlyone\n", "invalid write_line arguments \"onlyone\""},
      {"--write_line \"open $tmp/x\n", "invalid write_line arguments"},
      {"--copy_file a b c\n", "invalid copy_file arguments"},
      {"--file_exists\n", "invalid file_exists arguments"},
      {"--mkdir \"\"\n", "mkdir requires a filename"},
      {"--chmod 644x $tmp/a\n", "invalid chmod mode \"644x\""},
      {"--chmod 4755 $tmp/a\n", "invalid chmod mode \"4755\""},
      {"--remove_files_wildcard $tmp ../*\n", "pattern \"../*\" must match names, not paths"},
      {"--list_files $tmp a/b*\n", "pattern \"a/b*\" must match names, not paths"},
      {"--rmdir $tmp\n", "the server's own directory stays"},
      {"append_file $tmp/x;\nno end\n", "missing append_file delimiter \"EOF\""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.script);
    std::string error;
    run(k.script, &error);
    EXPECT_NE(error.find(k.error), std::string::npos) << error;
  }
  EXPECT_TRUE(fs::exists(tmp));
}

}  // namespace
}  // namespace vantrel::casescript
