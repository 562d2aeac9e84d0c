// The one-shot result format: replace_result, replace_column, replace_regex,
// sorting switches, numeric rounding and the order in which they apply.
#include "casescript/results/result_rewriting.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "casescript/results/result_format.h"

namespace vantrel::casescript {
namespace {

// Expands "$name" for the few variables the tests use; anything else stays.
std::string expandForTest(std::string_view text) {
  static const std::map<std::string, std::string, std::less<>> kVars = {
      {"$spaced", "a b"}, {"$quote", "'"}, {"$re", "/x/y/"}, {"$one", "1"}};
  std::string out(text);
  for (const auto& [name, value] : kVars) {
    for (size_t at = out.find(name); at != std::string::npos;
         at = out.find(name, at + value.size()))
      out.replace(at, name.size(), value);
  }
  return out;
}
const ExpandVariables kExpand = expandForTest;

std::string errorOf(const base::Status& status) {
  return status ? std::string("<no error>") : status.error().text();
}

// Applies one command to a fresh format and rewrites `input` with it.
struct RewriteCase {
  std::string args;
  std::string input;
  std::string want;
};

std::string rewriteWith(base::Status (*command)(ResultFormat&, std::string_view,
                                                const ExpandVariables&),
                        const RewriteCase& c) {
  ResultFormat format;
  base::Status status = command(format, c.args, kExpand);
  if (!status) return "error: " + status.error().text();
  auto out = format.rewrite(c.input);
  return out ? *out : "error: " + out.error().text();
}

TEST(ReplaceResult, RewritesWithFirstPairWinning) {
  const std::vector<RewriteCase> cases = {
      {"a b", "cab", "cbb"},
      {"a b b c", "ab", "bc"},            // replaced text is not scanned again
      {"ab X abc Y", "abc", "Xc"},        // the first pair wins over a longer one
      {"abc Y ab X", "abcab", "YX"},      // ... and a longer first pair over a shorter
      {"a 1 a 2", "a", "1"},              // a repeated search text keeps the first
      {"'a b' c", "xa by", "xcy"},        // a quoted token holds spaces
      {"\"x\" ''", "xyx", "y"},           // an empty replacement deletes
      {"$spaced Z", "1 a b 2", "1 Z 2"},  // a token is expanded after it is cut out
      {"$quote Q", "it's", "itQs"},
      {"  a\tb  ", "a", "b"},  // TAB separates unquoted tokens
      {"é e", "café", "cafe"},
  };
  for (const RewriteCase& c : cases)
    EXPECT_EQ(rewriteWith(setResultReplacements, c), c.want) << c.args << " on " << c.input;
}

// Reference replacer: try every pair at every position, first pair first.
std::string naiveReplace(const std::vector<TextReplacer::Pair>& pairs, std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const TextReplacer::Pair* hit = nullptr;
    for (const auto& p : pairs) {
      if (text.substr(i).starts_with(p.from)) {
        hit = &p;
        break;
      }
    }
    if (hit == nullptr) {
      out += text[i++];
    } else {
      out += hit->to;
      i += hit->from.size();
    }
  }
  return out;
}

TEST(ReplaceResult, TrieAgreesWithTryingEveryPairInOrder) {
  std::mt19937 rng(7);
  auto randomText = [&](size_t maxLength) {
    std::string s(rng() % (maxLength + 1), ' ');
    for (char& c : s) c = "abc"[rng() % 3];
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<TextReplacer::Pair> pairs;
    for (int n = 1 + int(rng() % 6); n > 0; --n) {
      std::string from = randomText(4);
      if (from.empty()) from = "a";
      pairs.push_back({from, "<" + std::to_string(pairs.size()) + ">"});
    }
    TextReplacer replacer(pairs);
    std::string text = randomText(40);
    ASSERT_EQ(replacer.replace(text), naiveReplace(pairs, text)) << "text " << text;
  }
}

TEST(ReplaceResult, ErrorsLeaveThePendingReplacerAlone) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"'' x", "empty search text"},
      {"a b '' c", "empty search text"},
      {"'a b'c d", "expected space after replacement string"},
      {"'abc", "unterminated replacement string"},
      {"a", "replace_result requires pairs"},
      {"a b c", "replace_result requires pairs"},
      {"", "replace_result requires pairs"},
  };
  for (const auto& [args, want] : cases) {
    ResultFormat format;
    ASSERT_TRUE(setResultReplacements(format, "x y", kExpand));
    auto before = format.replacer;
    base::Status status = setResultReplacements(format, args, kExpand);
    EXPECT_EQ(errorOf(status), want) << args;
    EXPECT_TRUE(!status && status.error().has(base::ErrorKind::kScript)) << args;
    EXPECT_EQ(format.replacer, before) << args;
  }
}

TEST(ReplaceColumn, StoresTextsByIndexFromZero) {
  using ColumnTexts = std::map<size_t, std::string>;
  const std::vector<std::pair<std::string, ColumnTexts>> cases = {
      {"2 X", {{1, "X"}}},     {"1 a 3 'b c'", {{0, "a"}, {2, "b c"}}},
      {"1 a 1 b", {{0, "b"}}},  // a later pair for the same column wins
      {"+3 z", {{2, "z"}}},    {"$one v", {{0, "v"}}},
  };
  for (const auto& [args, want] : cases) {
    ResultFormat format;
    format.columns[7] = "old";
    ASSERT_TRUE(setColumnReplacements(format, args, kExpand)) << args;
    const ColumnTexts stored(format.columns.begin(), format.columns.end());
    EXPECT_EQ(stored, want) << args;
  }
}

TEST(ReplaceColumn, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0 X", "invalid column number \"0\""}, {"-1 X", "invalid column number \"-1\""},
      {"x y", "invalid column number \"x\""}, {"1 a 1.5 b", "invalid column number \"1.5\""},
      {"1", "replace_column requires pairs"}, {"'1 a", "unterminated replacement string"},
  };
  for (const auto& [args, want] : cases) {
    ResultFormat format;
    format.columns[7] = "old";
    EXPECT_EQ(errorOf(setColumnReplacements(format, args, kExpand)), want) << args;
    EXPECT_EQ(format.columns.size(), 1u) << args;
  }
}

TEST(ReplaceRegex, Substitutes) {
  const std::vector<RewriteCase> cases = {
      {"/A/b/i", "aA", "bb"},
      {"/A/b/", "aA", "ab"},
      {"/a/b/g", "aa", "bb"},
      {"|a|b|", "a|a", "b|b"},
      {"/a/b/;/b/c/", "a", "c"},  // chained: the second sees the first's output
      {"/a/b/ /b/c/", "ab", "cc"},
      {"/a/b/ ; |b|c|", "a", "c"},       // another delimiter for the next one
      {"/a/b/ # note /b/c/", "a", "b"},  // a comment ends the list
      {"#a#b# #x#y#", "ax", "by"},       // "#" as delimiter starts no comment
      {"/a/b/i/b/c/", "A", "c"},         // the delimiter ends the flags
      {"/(a)(b)/\\2\\1/", "ab", "ba"},
      {"/a/$1/", "a", "$1"},  // "$" is literal in replacements
      {"/a/\\0\\0/", "xa", "xaa"},
      {"/a\\/b/c/", "a/b", "c"},           // an escaped delimiter
      {"/a\\.b/c/", "a.b axb", "c axb"},   // other escapes reach the engine
      {"/a$/b/", "aa", "ab"},              // no expansion inside a pattern
      {"/(a)|(b)/[\\2]/", "ab", "[][b]"},  // a group without part in the match
      {"/a/[\\7]/", "xa", "x[]"},          // a group the pattern lacks
      {"/x*/-/", "ab", "-a-b-"},           // empty matches
      {"/a*/-/", "baac", "-b--c-"},        // an empty match right after a longer one
      {"/\\p{Lu}*/-/", "é", "-é-"},        // a character, not a byte, skipped
      {"/(?:)/-/", "é", "-\xc3-\xa9-"},    // bytes without a Unicode pattern
      {"/(a)|b/<$1\\1>/", "ab", "<$1a><$1>"},
      {"/(?<=a)b/X/", "ab cb", "aX cb"},
      {"/a++/b/", "aaa", "b"},
      {"/(?>a+)b/X/", "aab", "X"},
      {"/a.*?b/X/", "aabab", "XX"},
      {"/\\p{Lu}/U/", "aÄb", "aUb"},
      {"/./X/", "\xff", "X"},  // bytes, not characters
      {"/\\p{L}/X/",
       "a\xff"
       "b",
       "X\xffX"},         // invalid UTF-8 with a Unicode pattern
      {"$re", "x", "y"},  // a single variable is expanded
      {"", "a", "a"},
  };
  for (const RewriteCase& c : cases)
    EXPECT_EQ(rewriteWith(setRegexSubstitutions, c), c.want) << c.args << " on " << c.input;
}

TEST(ReplaceRegex, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b/x", "invalid replace_regex flag 'x'"},
      {"/a/b/i'", "invalid replace_regex flag '\\''"},
      {"/a/b/\x01", "invalid replace_regex flag '\\x01'"},
      {"/a/b/é", "invalid replace_regex flag 'é'"},
      {"/a", "unterminated replace_regex pattern"},
      {"/a\\/", "unterminated replace_regex pattern"},
      {"/a/b", "unterminated replace_regex replacement"},
      {"/a/b/ /c/", "unterminated replace_regex replacement"},
      {"/(a/b/", "replace_regex: missing closing parenthesis at offset 2 in \"(a\""},
      {"/\\p{L}/\xff/", "replace_regex: replacement \"\\xff\" is not valid UTF-8"},
  };
  for (const auto& [args, want] : cases) {
    ResultFormat format;
    ASSERT_TRUE(setRegexSubstitutions(format, "/q/r/", kExpand));
    base::Status status = setRegexSubstitutions(format, args, kExpand);
    EXPECT_EQ(errorOf(status), want) << args;
    EXPECT_TRUE(!status && status.error().has(base::ErrorKind::kScript)) << args;
    ASSERT_EQ(format.regex.size(), 1u) << args;
    EXPECT_EQ(format.regex[0].pattern->source(), "q") << args;
  }
}

TEST(ReplaceRegex, ALaterCommandReplacesTheListAndAnEmptyOneClearsIt) {
  ResultFormat format;
  ASSERT_TRUE(setRegexSubstitutions(format, "/a/b/ /c/d/", kExpand));
  ASSERT_TRUE(setRegexSubstitutions(format, "/e/f/", kExpand));
  EXPECT_EQ(format.replace("ace"), "acf");
  ASSERT_TRUE(setRegexSubstitutions(format, "", kExpand));
  EXPECT_TRUE(format.regex.empty());
}

TEST(ReplaceRegex, CatastrophicBacktrackingEndsWithAnErrorNamingThePattern) {
  ResultFormat format;
  ASSERT_TRUE(setRegexSubstitutions(format, "/(a+)+$/X/", kExpand));
  const std::string line = std::string(4000, 'a') + "!";
  auto rewritten = format.rewrite(line);
  ASSERT_FALSE(rewritten);
  EXPECT_EQ(rewritten.error().text(),
            "replace_regex: matching pattern \"(a+)+$\": match limit exceeded");
  EXPECT_TRUE(rewritten.error().has(base::ErrorKind::kScript));

  // The lenient form keeps the text and the first error for the caller.
  EXPECT_EQ(format.replace(line), line);
  ASSERT_TRUE(format.firstFailure());
  EXPECT_EQ(format.firstFailure()->text(), rewritten.error().text());
}

TEST(ReplaceRegex, ChainsThatMultiplyTheTextStopAtTheMemoryBudget) {
  // Each substitution matches the empty string at every position, so every
  // step multiplies the text; the chain must fail before it outgrows the
  // budget, and a text that fits is still rewritten.
  MemoryBudget budget(4096);
  ResultFormat format;
  format.budget = &budget;
  ASSERT_TRUE(setRegexSubstitutions(format, "/(?:)/xy/ /(?:)/xy/ /(?:)/xy/ /(?:)/xy/", kExpand));
  auto fits = format.rewrite("a");
  ASSERT_TRUE(fits) << fits.error().text();
  EXPECT_EQ(fits->size(), 161u);

  auto grown = format.rewrite(std::string(100, 'a'));
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().text(),
            "replace_regex: the text rewritten by pattern \"(?:)\" exceeds the case memory budget "
            "of 4 KiB (memory-budget in vantrel.yaml)");
  EXPECT_TRUE(grown.error().has(base::ErrorKind::kScript));

  // The format a statement takes keeps the budget, and its lenient form
  // leaves the text as the failing step found it, keeping the error.
  ResultFormat pending;
  pending.budget = &budget;
  ASSERT_TRUE(setRegexSubstitutions(pending, "/(?:)/xy/ /(?:)/xy/ /(?:)/xy/ /(?:)/xy/", kExpand));
  ResultFormat taken = takeFormat(pending, Display{}, nullptr, false, false);
  EXPECT_EQ(pending.budget, &budget);
  EXPECT_EQ(taken.replace(std::string(100, 'a')).size(), 2726u);
  ASSERT_TRUE(taken.firstFailure());
  EXPECT_EQ(taken.firstFailure()->text(), grown.error().text());
}

TEST(ReplaceRegex, EndsWithTheCasesContext) {
  // Every step multiplies the text; only the context ends a long chain.
  ResultFormat pending;
  base::Context ctx = base::Context::background().withCancel();
  pending.context = ctx;
  ASSERT_TRUE(setRegexSubstitutions(pending, "/(?:)/xy/ /(?:)/xy/", kExpand));
  ResultFormat taken = takeFormat(pending, Display{}, nullptr, false, false);
  auto fine = taken.rewrite("a");
  ASSERT_TRUE(fine) << fine.error().text();
  EXPECT_EQ(*fine, "xyxxyyxyaxyxxyyxy");
  ctx.cancel();
  for (ResultFormat* format : {&taken, &pending}) {
    ASSERT_TRUE(setRegexSubstitutions(*format, "/(?:)/xy/", kExpand));
    auto ended = format->rewrite(std::string(100000, 'a'));
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().has(base::ErrorKind::kCanceled)) << ended.error().text();
  }
}

TEST(ReplaceRegex, CopiesRewriteIndependently) {
  ResultFormat format;
  ASSERT_TRUE(setRegexSubstitutions(format, "/(\\w+)@(\\w+)/\\2 at \\1/", kExpand));
  ResultFormat copy = format;
  EXPECT_EQ(copy.replace("me@host"), "host at me");
  EXPECT_EQ(format.replace(std::string(100000, 'x') + "@y"), "y at " + std::string(100000, 'x'));
  EXPECT_EQ(copy.replace("a@b c@d"), "b at a d at c");
}

TEST(RegexPart, CutsAtTheFirstUnescapedDelimiter) {
  struct Case {
    std::string text;
    std::string part, rest;
    bool found;
  };
  const std::vector<Case> cases = {
      {"abc/def", "abc", "def", true}, {"a\\/b/c", "a/b", "c", true}, {"a\\.b/", "a\\.b", "", true},
      {"abc", "abc", "", false},       {"ab\\", "ab\\", "", false},   {"/", "", "", true},
  };
  for (const Case& c : cases) {
    RegexPart cut = regexPart(c.text, '/');
    EXPECT_EQ(cut.part, c.part) << c.text;
    EXPECT_EQ(cut.rest, c.rest) << c.text;
    EXPECT_EQ(cut.found, c.found) << c.text;
  }
}

TEST(AtomicRepetitions, RewritesPossessiveQuantifiersIntoAtomicGroups) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a++", "(?>a+)"},
      {"x(ab)?+y", "x(?>(ab)?)y"},
      {"\\d{2,}+", "(?>\\d{2,})"},
      {"[a+]?+", "(?>[a+]?)"},
      {"a*+b", "(?>a*)b"},
      {"(a(b)c)++", "(?>(a(b)c)+)"},
      {"\\x41++", "(?>\\x41+)"},
      {"[]a]*+", "(?>[]a]*)"},
      {"a+b", "a+b"},  // greedy and lazy quantifiers stay
      {"a+?", "a+?"},
      {"\\++", "\\++"},  // an escaped "+" with a greedy "+"
      {"\\+++", "(?>\\++)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(atomicRepetitions(in), want) << in;
}

TEST(EngineReplacement, DoublesDollarsAndNumbersBackReferences) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a", "a"},     {"$1", "$$1"},     {"\\1", "${1}"}, {"\\0x", "${0}x"}, {"\\\\1", "\\${1}"},
      {"\\n", "\\n"}, {"${x}", "$${x}"}, {"a\\", "a\\"},  {"\\12", "${1}2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(engineReplacement(in), want) << in;
}

TEST(RoundNumbers, RoundsHalfToEvenAndNeverAddsDigits) {
  struct Case {
    int digits;
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {2, "3.14159", "3.14"},
      {2, "2.50", "2.5"},
      {2, "10.000", "10"},
      {2, "0.125", "0.12"},
      {2, "1.005", "1"},
      {2, "1e5", "100000"},
      {2, "1.23456E+11", "1.23e+11"},
      {2, "-3.14159", "-3.14"},
      {0, "2.5", "2"},
      {0, "3.5", "4"},
      {0, "3.7", "4"},
      {0, "1.5e10", "2e+10"},
      {3, "1.5e10", "1.5e+10"},  // a number never gains digits
      {16, "0.1", "0.1"},
      {2, "2e-5", "2e-5"},      // a signed exponent needs a point
      {2, "12345", "12345"},    // integers never match
      {2, "t1.2345", "t1.23"},  // inside a word too
      {2, "1.999 and 0.004", "2 and 0"},
      {2, "1.234.5678", "1.23.5678"},
      {2, "1.5e400", "1.5e400"},  // out of range
      {2, "1.5e-3", "0"},
      {2, "9999999999.999", "10000000000"},
      {2, "x.5 5. e5", "x.5 5. e5"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(roundNumbers(c.in, c.digits), c.want) << c.in << " with " << c.digits;
}

// The scanner finds exactly the numbers of the pattern that defines them.
TEST(RoundNumbers, FindsTheNumbersOfTheDefiningPattern) {
  static const RE2 numberPattern(R"re(([0-9]+(?:\.[0-9]+(?:[eE][+-]?[0-9]+)?|[eE][0-9]+)))re");
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    std::string text(rng() % 24, ' ');
    for (char& c : text) c = "0123456789.eE+-x"[rng() % 16];
    std::string want;
    re2::StringPiece rest(text), match;
    size_t copied = 0;
    while (RE2::FindAndConsume(&rest, numberPattern, &match)) {
      size_t at = size_t(match.data() - text.data());
      want += text.substr(copied, at - copied);
      want += roundNumber(std::string_view(match.data(), match.size()), 1);
      copied = at + match.size();
    }
    want += text.substr(copied);
    ASSERT_EQ(roundNumbers(text, 1), want) << text;
  }
}

TEST(ResultFormat, AppliesRegexThenRoundingThenReplacer) {
  ResultFormat format;
  ASSERT_TRUE(setRegexSubstitutions(format, "/x/1.234/", kExpand));
  format.digits = 1;
  ASSERT_TRUE(setResultReplacements(format, "1.2 Y", kExpand));
  EXPECT_EQ(format.replace("x 2.25"), "Y 2.2");
  EXPECT_EQ(format.applyRegex("x 2.25"), "1.234 2.25");
  EXPECT_EQ(format.roundNumbers("x 2.25"), "x 2.2");
  EXPECT_EQ(ResultFormat{}.replace("x 2.25"), "x 2.25");
}

TEST(SortedResult, TakingTheFormatCombinesTheSwitches) {
  struct Case {
    bool pendingSorted, sortAll, explain, want;
  };
  const std::vector<Case> cases = {
      {false, false, false, false}, {true, false, false, true}, {true, false, true, true},
      {false, true, false, true},   {false, true, true, false},
  };
  for (const Case& c : cases) {
    ResultFormat pending;
    if (c.pendingSorted) sortNextResult(pending);
    bool sortAll = !c.sortAll;
    if (c.sortAll)
      enableSortAll(sortAll);
    else
      disableSortAll(sortAll);
    ASSERT_EQ(sortAll, c.sortAll);
    pending.digits = 3;
    Display display;
    display.version = 2;
    ResultFormat taken = takeFormat(pending, display, nullptr, sortAll, c.explain);
    EXPECT_EQ(taken.sorted, c.want);
    EXPECT_EQ(taken.digits, 3);
    EXPECT_EQ(taken.display.version, 2);
    EXPECT_FALSE(pending.sorted);
    EXPECT_FALSE(pending.digits);
  }
}

}  // namespace
}  // namespace vantrel::casescript
