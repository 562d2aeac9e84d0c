/*
 * Checks how selectors, patterns, shell paths and manifest lines become an ordered list of cases
 * without repeats, mostly against small trees built in temporary directories. selectCases looks
 * below <root>/cases, where a case is a script <suite>/t/<name>.test with its result
 * <suite>/r/<name>.result, and returns either the whole list or a single error. The tables of
 * selectors go through run, which folds both outcomes into one list of strings, so a row can
 * expect names or an error alike. nearestNames and filterCases work on names already in memory and
 * need no tree. Apart from one prefix match, error texts are compared in full, so rewording a
 * message in the selection code means changing it here too.
 */
#include "driver/config/case_selection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_tree_util.h"

namespace vantrel::driver {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::TempTree;

std::vector<std::string> names(const std::vector<SelectedCase>& cases) {
  std::vector<std::string> out;
  for (const auto& c : cases) out.push_back(c.name);
  return out;
}

// Selects and returns the names, or the error text prefixed with "error: ".
std::vector<std::string> run(const std::string& root, const std::vector<std::string>& selectors,
                             const std::string& manifest = "") {
  // An error becomes the only element, so a test that expected names fails with the error text in
  // its output instead of reading a value that is not there.
  auto got = selectCases(root, selectors, manifest);
  if (!got) return {"error: " + got.error().text()};
  return names(*got);
}

// The paths need not exist, as the result is worked out from the text. An absolute path ignores
// the root, an empty one gives the root itself, and ".." may climb out of it: "/r" with "../x"
// gives "/x". A relative root keeps the result relative.
TEST(RootedTest, Table) {
  struct Case {
    std::string root, path, want;
  } cases[] = {
      {"/r", "/abs/x.sql", "/abs/x.sql"},
      {"/r", "setup.sql", "/r/setup.sql"},
      {"/r", "a/../b//c", "/r/b/c"},
      {"/r", "", "/r"},
      {"/r", "../x", "/x"},
      {"rel", "a", "rel/a"},
      {"/r/", "./a", "/r/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(rooted(c.root, c.path), c.want) << c.path;
}

// Suites come in the byte order of their directories. The case without a suite lies in cases/t,
// which sorts after cases/s, so "x" ends the list.
TEST(SelectCasesTest, WalkOrderIsByteOrderDepthFirst) {
  TempTree t;
  t.addCase("", "x");
  t.addCase("b", "y");
  t.addCase("a", "z");
  t.addCase("B", "q");            // upper case sorts before lower case
  t.write("cases/a/loose.test");  // outside any t directory: ignored
  // The script is cases/s/t/t/x.test: the inner t is the case directory and the outer one belongs
  // to the suite name, hence "s/t.x".
  t.addCase("s/t", "x");          // a t directory inside another
  auto got = selectCases(t.path(), {}, "");
  // The streamed text is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_THAT(names(*got), ElementsAre("B.q", "a.z", "b.y", "s/t.x", "x"));
  EXPECT_EQ((*got)[1], (SelectedCase{"a.z", t.at("cases/a/t/z.test"), t.at("cases/a/r/z.result")}));
  EXPECT_EQ((*got)[4], (SelectedCase{"x", t.at("cases/t/x.test"), t.at("cases/r/x.result")}));
}

// The tree collects names that are easy to misread: a dot in a case name (a.x.y), a dot in a suite
// name (k1.2), a suite whose own directory is called t, a case without a suite, and two
// directories without cases. Googletest builds a new fixture, and so a new tree, for each test.
class SelectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.addCase("", "x");
    t_.addCase("a", "z");
    t_.addCase("a", "w");
    t_.addCase("a", "x.y");
    t_.addCase("alpha/beta", "x");
    t_.addCase("k1.2", "x");
    t_.addCase("s/t", "x");
    t_.write("cases/empty/other/readme.txt");
    t_.write("cases/plain/readme.txt");
  }
  TempTree t_;
};

// Results follow the order of the selectors, and a case keeps the place of its first mention:
// "a.z" then "a/" gives a.z, a.w, a.x.y, while "a/" then "a.z" leaves the suite in byte order.
TEST_F(SelectorTest, Selections) {
  const std::string c = t_.at("cases");
  // A plain name is split at its first dot. So a.x.y is case x.y of suite a, but k1.2.x is looked
  // up as case 2.x of suite k1 and not found; a suite with a dot in its name is reached by "k1.2/"
  // or by a pattern.
  struct Case {
    // The selector with a NUL inside is built with an explicit length of 4, because a plain
    // literal would end at "a". Such bytes must appear escaped in the message, as \x00 or \xff.
    std::vector<std::string> selectors;
    std::vector<std::string> want;
  } cases[] = {
      {{"a.z", "a/"}, {"a.z", "a.w", "a.x.y"}},
      {{"a/", "a.z"}, {"a.w", "a.x.y", "a.z"}},
      {{"alpha/beta.x"}, {"alpha/beta.x"}},
      {{"alpha/"}, {"alpha/beta.x"}},
      {{"alpha/beta/"}, {"alpha/beta.x"}},
      {{"a/t/"}, {"a.w", "a.x.y", "a.z"}},
      {{"a.x.y"}, {"a.x.y"}},
      {{"x", "x"}, {"x"}},
      {{"k1.2/"}, {"k1.2.x"}},
      {{"s/"}, {"s/t.x"}},
      {{"s/t.x"}, {"s/t.x"}},
      // Patterns match names in discovery order, "*" across the "/" of nested
      // suites; what a pattern repeats is not added twice.
      {{"a.*"}, {"a.w", "a.x.y", "a.z"}},
      {{"a.z", "a.?"}, {"a.z", "a.w"}},
      {{"*x"}, {"alpha/beta.x", "k1.2.x", "s/t.x", "x"}},
      {{"*beta*"}, {"alpha/beta.x"}},
      {{"a.[wz]"}, {"a.w", "a.z"}},
      {{"k1\\.2.x"}, {"k1.2.x"}},
      {{"nothing*"},
       {"error: no case matches the pattern \"nothing*\" (vantrel --list-cases lists every "
        "case)"}},
      // Selector errors, each naming the selector as written.
      {{".x"}, {"error: invalid case name \".x\""}},
      {{"a."}, {"error: invalid case name \"a.\""}},
      {{"alpha/.x"}, {"error: invalid case name \"alpha/.x\""}},
      {{"a//"}, {"error: invalid case selector \"a//\""}},
      {{"../a.x"}, {"error: invalid case selector \"../a.x\""}},
      {{"./a.x"}, {"error: invalid case selector \"./a.x\""}},
      {{"a/../a.x"}, {"error: invalid case selector \"a/../a.x\""}},
      {{"."}, {"error: invalid case selector \".\""}},
      {{"/"}, {"error: invalid case selector \"/\""}},
      {{""}, {"error: invalid case selector \"\""}},
      {{"/a.x"}, {"error: invalid case selector \"/a.x\""}},
      {{"a\xff.x"}, {"error: invalid case selector \"a\\xff.x\""}},
      {{std::string("a\0.x", 4)}, {"error: invalid case selector \"a\\x00.x\""}},
      // The first error ends the selection; no partial list.
      {{"a.z", "a."}, {"error: invalid case name \"a.\""}},
      // File system errors.
      {{"k1.2.x"},
       {"error: no case \"k1.2.x\": " + c +
        "/k1/t/2.x.test does not exist (did you mean k1.2.x? vantrel --list-cases lists every "
        "case)"}},
      {{"a.nope"},
       {"error: no case \"a.nope\": " + c +
        "/a/t/nope.test does not exist (vantrel --list-cases lists every case)"}},
      {{"nope/"},
       {"error: no suite \"nope/\": " + c +
        "/nope does not exist (vantrel --list-cases lists every case)"}},
      {{"a/t/z.test/"}, {"error: expected case directory at " + c + "/a/t/z.test"}},
      {{"empty/"}, {"error: no cases found in " + c + "/empty"}},
  };
  // The rows only read the tree, so they can share it, and EXPECT lets the remaining rows run
  // after a mismatch.
  for (const auto& k : cases) {
    EXPECT_THAT(run(t_.path(), k.selectors), ElementsAreArray(k.want))
        << ::testing::PrintToString(k.selectors);
  }
}

// Names as people type them, and paths as the shell completes them.
TEST_F(SelectorTest, TypedSelections) {
  const std::string c = t_.at("cases");
  const std::string list = "vantrel --list-cases lists every case";
  // Without a trailing slash a name can mean a case or a suite: in "alpha/beta/x" the last slash
  // stands for the dot, while "alpha/beta" falls back to the suite. A path must lead to a script
  // or a suite directory, so a case's result file is refused.
  struct Case {
    std::vector<std::string> selectors;
    std::vector<std::string> want;
  } cases[] = {
      {{"a/z"}, {"a.z"}},
      {{"alpha/beta/x"}, {"alpha/beta.x"}},
      {{"a"}, {"a.w", "a.x.y", "a.z"}},  // no case "a" without a suite: the suite
      {{"alpha/beta"}, {"alpha/beta.x"}},
      {{"x"}, {"x"}},  // the case without a suite comes before a suite of that name
      {{c + "/a/t/z.test"}, {"a.z"}},
      {{c + "/alpha/beta/t/x.test", c + "/a/"}, {"alpha/beta.x", "a.w", "a.x.y", "a.z"}},
      {{c + "/a/t"}, {"a.w", "a.x.y", "a.z"}},
      {{c + "/t/x.test"}, {"x"}},
      {{c + "/a/r/z.result"},
       {"error: " + c + "/a/r/z.result is no case: a case is a file <suite>/t/<name>.test under " +
        c}},
      // What nothing matches names the nearest cases and suites.
      {{"a/nope"},
       {"error: no case \"a/nope\": " + c + "/a/t/nope.test does not exist (" + list + ")"}},
      {{"alpha/bta.x"},
       {"error: no case \"alpha/bta.x\": " + c +
        "/alpha/bta/t/x.test does not exist (did you mean alpha/beta.x? " + list + ")"}},
      {{"a.zz"},
       {"error: no case \"a.zz\": " + c + "/a/t/zz.test does not exist (did you mean a.z? " + list +
        ")"}},
      {{"alpha/bet/"},
       {"error: no suite \"alpha/bet/\": " + c +
        "/alpha/bet does not exist (did you mean alpha/beta/, alpha/beta.x? " + list + ")"}},
      {{"a.?z"}, {"error: no case matches the pattern \"a.?z\" (did you mean a.z? " + list + ")"}},
  };
  for (const auto& k : cases) {
    EXPECT_THAT(run(t_.path(), k.selectors), ElementsAreArray(k.want))
        << ::testing::PrintToString(k.selectors);
  }
}

// Separators may be mixed up as well as letters: "alpha.beta.gama" still finds alpha/beta.gamma.
// Suites are derived from the case names and offered with a trailing slash, as "nc/" for "nd". The
// typed text of 300 letters gets no suggestion, although "x" is a case.
TEST(NearestNamesTest, Table) {
  const std::vector<std::string> all = {"nc.a_pass", "nc.b_fail", "inv.tables", "x",
                                        "alpha/beta.gamma"};
  struct Case {
    std::string typed;
    std::vector<std::string> want;
  } cases[] = {
      {"inv.tabels", {"inv.tables"}},
      {"a_pas", {"nc.a_pass"}},  // by the case name alone
      {"nc/a_pass", {"nc.a_pass"}},
      {"alpha.beta.gama", {"alpha/beta.gamma"}},
      {"nd", {"nc/"}},
      {"zzzzzz", {}},
      {std::string(300, 'x'), {}},
  };
  for (const auto& k : cases)
    EXPECT_THAT(nearestNames(k.typed, all), ElementsAreArray(k.want)) << k.typed;
}

// A filter is a regular expression searched for anywhere in the name unless anchored, and one
// matching filter is enough to keep a case. The input order stays, no filters keep the whole list,
// and a filter set that matches nothing is an error, not an empty list.
TEST(FilterCasesTest, KeepsNamesAnyFilterFinds) {
  const std::vector<SelectedCase> all = {
      {"nc.a_pass", "", ""}, {"nc.b_fail", "", ""}, {"inv.tables", "", ""}};
  auto kept = [&](const std::vector<std::string>& filters) {
    auto got = filterCases(all, filters);
    if (!got) return std::vector<std::string>{"error: " + got.error().text()};
    return names(*got);
  };
  EXPECT_THAT(kept({}), ElementsAre("nc.a_pass", "nc.b_fail", "inv.tables"));
  EXPECT_THAT(kept({"pass"}), ElementsAre("nc.a_pass"));
  EXPECT_THAT(kept({"^nc\\.", "bles$"}), ElementsAre("nc.a_pass", "nc.b_fail", "inv.tables"));
  EXPECT_THAT(kept({"_(pass|fail)$"}), ElementsAre("nc.a_pass", "nc.b_fail"));
  EXPECT_THAT(kept({"nothing"}),
              ElementsAre("error: no selected case matches --filter \"nothing\""));
  EXPECT_THAT(kept({"a("}), ElementsAre("error: invalid --filter \"a(\": missing ): a("));
}

TEST_F(SelectorTest, RelativeRootGivesRelativePaths) {
  // Given a null buffer, getcwd allocates one itself, which is why the test frees it later.
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(t_.path().c_str()), 0);
  auto got = selectCases(".", {"alpha/", "x"}, "");
  // "cases/.." reduces to the current directory, so the script's path comes out as
  // cases/a/t/z.test without the detour.
  auto nested = selectCases("cases/..", {"a.z"}, "");
  // A path completed by the shell from the test root, or from inside it.
  auto completed = selectCases(".", {"cases/a/t/z.test", "./cases/alpha"}, "");
  ASSERT_EQ(::chdir("cases/a/t"), 0);
  // From cases/a/t the root is three levels up, and a bare file name is taken from the current
  // directory: w.test there is the case a.w.
  auto inside = selectCases("../../..", {"w.test"}, "");
  // The old directory is restored before the results are judged. The working directory belongs to
  // the whole process, and a failing ASSERT returns from the test at once, which would leave later
  // tests inside this tree.
  ASSERT_EQ(::chdir(cwd), 0);
  ASSERT_TRUE(completed.has_value()) << completed.error().text();
  EXPECT_THAT(names(*completed), ElementsAre("a.z", "alpha/beta.x"));
  EXPECT_EQ((*completed)[0].test, "cases/a/t/z.test");
  ASSERT_TRUE(inside.has_value()) << inside.error().text();
  EXPECT_THAT(names(*inside), ElementsAre("a.w"));
  free(cwd);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ((*got)[0], (SelectedCase{"alpha/beta.x", "cases/alpha/beta/t/x.test",
                                     "cases/alpha/beta/r/x.result"}));
  EXPECT_EQ((*got)[1], (SelectedCase{"x", "cases/t/x.test", "cases/r/x.result"}));
  ASSERT_TRUE(nested.has_value()) << nested.error().text();
  EXPECT_EQ((*nested)[0].test, "cases/a/t/z.test");
}

TEST(SelectCasesTest, CaseFileProblems) {
  TempTree t;
  t.addCase("ok", "a");
  t.write("cases/ok/t/b.test");  // no result file
  t.addCase("dir", "a");
  t.mkdir("cases/dir/t/b.test");  // a directory named like a case is no case file
  t.write("cases/dir/r/b.result");
  t.addCase("res", "a");
  t.write("cases/res/t/b.test");
  t.mkdir("cases/res/r/b.result");
  const std::string c = t.at("cases");
  // Selecting a suite checks the files of its cases, so b without a result fails the selection;
  // ok.a named alone is not affected by its neighbour.
  EXPECT_THAT(run(t.path(), {"ok/"}),
              ElementsAre("error: stat " + c + "/ok/r/b.result: no such file or directory"));
  EXPECT_THAT(run(t.path(), {"ok.a"}), ElementsAre("ok.a"));
  // The walk passes over the directory called b.test, but naming dir.b asks for that very entry
  // and is an error.
  EXPECT_THAT(run(t.path(), {"dir/"}), ElementsAre("dir.a"));
  EXPECT_THAT(run(t.path(), {"dir.b"}),
              ElementsAre("error: expected file at " + c + "/dir/t/b.test"));
  EXPECT_THAT(run(t.path(), {"res.b"}),
              ElementsAre("error: expected file at " + c + "/res/r/b.result"));
  // A whole-tree walk fails on the first bad case it meets ("dir" holds none).
  EXPECT_THAT(run(t.path(), {}),
              ElementsAre("error: stat " + c + "/ok/r/b.result: no such file or directory"));
}

TEST(SelectCasesTest, SymbolicLinks) {
  TempTree t;
  t.addCase("a", "z");
  t.write("elsewhere/s.test");
  t.write("elsewhere/s.result");
  t.symlink(t.at("elsewhere/s.test"), "cases/a/t/s.test");
  t.symlink(t.at("elsewhere/s.result"), "cases/a/r/s.result");
  t.symlink("a", "cases/link");  // a linked suite directory
  // Links to files are followed, so a link without a target fails the stat and, with it, the whole
  // walk. It must be removed before the listing below can succeed.
  t.symlink("missing.test", "cases/a/t/dangling.test");
  const std::string c = t.at("cases");
  // The walk lists linked files but does not descend into the linked directory.
  EXPECT_THAT(run(t.path(), {}),
              ElementsAre("error: stat " + c + "/a/t/dangling.test: no such file or directory"));
  ASSERT_EQ(::unlink(t.at("cases/a/t/dangling.test").c_str()), 0);
  EXPECT_THAT(run(t.path(), {}), ElementsAre("a.s", "a.z"));
  // Named directly, a linked suite directory is walked.
  EXPECT_THAT(run(t.path(), {"link/"}), ElementsAre("link.s", "link.z"));
  // The name follows the path as typed: link.z stays link.z, although it leads to the same file as
  // a.z.
  EXPECT_THAT(run(t.path(), {"link.z"}), ElementsAre("link.z"));
}

TEST(SelectCasesTest, UnreadableDirectoryEndsTheWalk) {
  // Mode 0 does not stop root from opening a directory, so the expected error could not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  TempTree t;
  t.addCase("a", "z");
  t.addCase("b", "y");
  ASSERT_EQ(::chmod(t.at("cases/b").c_str(), 0), 0);
  // a.z was already found when the walk reached b, yet only the error comes back.
  EXPECT_THAT(run(t.path(), {}),
              ElementsAre("error: open " + t.at("cases/b") + ": permission denied"));
}

TEST(SelectCasesTest, Manifests) {
  TempTree t;
  t.addCase("", "x");
  t.addCase("a", "z");
  t.addCase("a", "w");
  // Spaces and carriage returns around a selector are trimmed, blank lines and indented comments
  // are skipped, and the last line needs no line feed. "a/" adds just a.w, because a.z is already
  // listed, and the second x adds nothing.
  t.write("lists/smoke.list", "# smoke\n\n  a.z  \r\nx\r\n\t#indented comment\na/\n  \nx");
  t.write("lists/blank.list", "\n  # only comments\r\n\t\n#x\n");
  t.write("lists/empty.list", "");
  EXPECT_THAT(run(t.path(), {}, "lists/smoke.list"), ElementsAre("a.z", "x", "a.w"));
  EXPECT_THAT(run(t.path(), {}, t.at("lists/smoke.list")), ElementsAre("a.z", "x", "a.w"));
  // Positional selectors come first.
  EXPECT_THAT(run(t.path(), {"a.w"}, "lists/smoke.list"), ElementsAre("a.w", "a.z", "x"));
  // A list without selectors has to be an error, because no selectors and no manifest means the
  // whole tree. The message repeats the path as typed, whereas a failed open shows it joined to
  // the root.
  EXPECT_THAT(run(t.path(), {}, "lists/blank.list"),
              ElementsAre("error: empty case list: lists/blank.list"));
  EXPECT_THAT(run(t.path(), {}, "lists/./empty.list"),
              ElementsAre("error: empty case list: lists/./empty.list"));
  EXPECT_THAT(run(t.path(), {}, "nope.list"),
              ElementsAre("error: open " + t.at("nope.list") + ": no such file or directory"));
  // A selector in a manifest is checked like one on the command line.
  t.write("lists/bad.list", "a.z\n../a.z # comment\n");
  // "#" starts a comment only at the beginning of a line; after a selector it is part of that
  // selector.
  EXPECT_THAT(run(t.path(), {}, "lists/bad.list"),
              ElementsAre("error: invalid case selector \"../a.z # comment\""));
}

TEST(SelectCasesTest, ManifestLineLimit) {
  TempTree t;
  t.addCase("", "x");
  // A line of exactly the limit is read (and then names no existing case).
  std::string longest(kMaxManifestLine, 'a');
  t.write("max.list", "x\n" + longest + "\n");
  auto got = run(t.path(), {}, "max.list");
  ASSERT_EQ(got.size(), 1u);
  // A file name this long is beyond what the file system accepts, so the stat itself fails and the
  // message is not the usual "no case" one.
  EXPECT_THAT(got[0], ::testing::StartsWith("error: stat " + t.at("cases/t/aaaa")));
  t.write("long.list", "x\n\n" + longest + "a\n");
  EXPECT_THAT(run(t.path(), {}, "long.list"), ElementsAre("error: case list " + t.at("long.list") +
                                                          ": line 3 longer than 65536 bytes"));
  // Without a final line feed too.
  t.write("tail.list", "x\n" + longest + "a");
  EXPECT_THAT(run(t.path(), {}, "tail.list"), ElementsAre("error: case list " + t.at("tail.list") +
                                                          ": line 2 longer than 65536 bytes"));
}

TEST(SelectCasesTest, ManyOverlappingSuitesStayDistinct) {
  TempTree t;
  for (int i = 0; i < 50; ++i) t.addCase("s", "c" + std::to_string(i));
  // The suite is named 200 times, which makes 10000 mentions of 50 cases; each case must be kept
  // once.
  std::vector<std::string> selectors(200, "s/");
  auto got = selectCases(t.path(), selectors, "");
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->size(), 50u);
  EXPECT_EQ(got->front().name, "s.c0");
  EXPECT_EQ(got->back().name, "s.c9");  // byte order: c49 < c5 < ... < c9
}

}  // namespace
}  // namespace vantrel::driver
