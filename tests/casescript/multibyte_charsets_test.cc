// Two-byte character sets whose second bytes can be ASCII (sjis, cp932, gbk,
// big5): the script reader and the SQL tokeniser read such a character whole,
// so a second byte "\" escapes nothing and a second byte "`" opens no quote.
#include "casescript/script/multibyte_charsets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "casescript/files/server_query.h"
#include "casescript/script/reader.h"

namespace vantrel::casescript {
namespace {

const MultiByteCharset* charset(std::string_view name) {
  const MultiByteCharset* c = findMultiByteCharset(name);
  EXPECT_NE(c, nullptr) << name;
  return c;
}

TEST(MultiByteCharsets, LeadAndSecondBytesOfEachSet) {
  struct Case {
    std::string charset;
    std::string bytes;
    bool character;
  };
  const std::vector<Case> cases = {
      {"sjis", "\x83\x5C", true},   // KATAKANA LETTER SO, the best-known one
      {"sjis", "\xE0\x40", true},   // second lead range, lowest second byte
      {"sjis", "\xFC\xFC", true},   // highest lead, highest second byte
      {"sjis", "\x80\x5C", false},  // 0x80 leads nothing
      {"sjis", "\xA0\x5C", false},  // nor do the half-width katakana
      {"sjis", "\x83\x7F", false},  // 0x7F is no second byte
      {"sjis", "\x83\x27", false},  // nor is a quote
      {"cp932", "\x81\x5C", true},
      {"cp932", "\x81\x60", true},  // a second byte "`"
      {"gbk", "\x81\x5C", true},
      {"gbk", "\xFE\xFE", true},
      {"gbk", "\x81\x7F", false},
      {"gbk", "\x80\x5C", false},
      {"big5", "\xA4\x5C", true},
      {"big5", "\xF9\xFE", true},
      {"big5", "\xA0\x5C", false},
      {"big5", "\xA4\x80", false},  // big5 has no second bytes
                                    // 0x7F-0xA0
      {"big5", "\xFA\x5C", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.charset + " " + std::to_string(static_cast<unsigned char>(k.bytes[0])));
    EXPECT_EQ(twoByteCharacterAt(charset(k.charset), k.bytes, 0), k.character);
    // A lone lead byte at the end is no character.
    EXPECT_FALSE(twoByteCharacterAt(charset(k.charset), k.bytes.substr(0, 1), 0));
  }
  for (std::string_view other : {"utf8mb4", "latin1", "ujis", "eucjpms", "ucs2", "SJIS", ""}) {
    EXPECT_EQ(findMultiByteCharset(other), nullptr) << other;
  }
  EXPECT_FALSE(twoByteCharacterAt(nullptr, "\x83\x5C", 0));
}

// The statements read from `script` with `charsetName` (empty: none), or
// "error: ..." where reading failed.
std::vector<std::string> statements(std::string_view script, std::string_view charsetName,
                                    std::string_view delimiter = ";") {
  Reader r(script);
  r.version = 2;
  r.charset = charsetName.empty() ? nullptr : findMultiByteCharset(charsetName);
  std::vector<std::string> out;
  for (int guard = 0; guard < 100; ++guard) {
    ReadResult got = next(r, delimiter);
    if (!got) {
      out.push_back("error: " + got.error().text());
      return out;
    }
    if (!got->has_value()) return out;
    out.push_back((**got).text.str());
  }
  ADD_FAILURE() << "the reader did not reach the end";
  return out;
}

using Texts = std::vector<std::string>;

TEST(MultiByteReader, SecondBytesAreNeitherEscapesNorQuotes) {
  struct Case {
    const char* name;
    std::string script;
    std::string charset;
    std::string delimiter;
    Texts want;
  };
  const std::vector<Case> cases = {
      {"sjis backslash second byte before the closing quote",
       "SELECT HEX('\x83\x5C');\nSELECT 2;\n",
       "sjis",
       ";",
       {"SELECT HEX('\x83\x5C')", "SELECT 2"}},
      {"the same read as single bytes swallows the quote",
       "SELECT HEX('\x83\x5C');\n",
       "",
       ";",
       {"error: unterminated statement (expected \";\")"}},
      {"cp932 in double quotes", "SELECT \"\x81\x5C\";\n", "cp932", ";", {"SELECT \"\x81\x5C\""}},
      {"gbk",
       "INSERT INTO t VALUES ('\xD5\x5C');\n",
       "gbk",
       ";",
       {"INSERT INTO t VALUES ('\xD5\x5C')"}},
      {"big5", "SELECT '\xA5\x5C';\n", "big5", ";", {"SELECT '\xA5\x5C'"}},
      {"a real escape after a character still escapes",
       "SELECT '\x83\x5C\\';';\n",
       "sjis",
       ";",
       {"SELECT '\x83\x5C\\';'"}},
      {"a lead byte without a second byte is one byte",
       "SELECT '\x83';\n",
       "sjis",
       ";",
       {"SELECT '\x83'"}},
      {"a second byte backquote outside quotes opens nothing",
       "SELECT 1 AS \x81\x60;\n",
       "sjis",
       ";",
       {"SELECT 1 AS \x81\x60"}},
      {"a second byte equal to the delimiter does not end the statement",
       "SELECT 1 AS \x81\x7C x|\n",
       "sjis",
       "|",
       {"SELECT 1 AS \x81\x7C x"}},
      {"the delimiter byte ends it when read as single bytes",
       "SELECT 1 AS \x81\x7C x|\n",
       "",
       "|",
       {"SELECT 1 AS \x81", "x"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(statements(k.script, k.charset, k.delimiter), k.want);
  }
}

TEST(MultiByteReader, FormatOneLayoutStepsOverSecondByteBackquotes) {
  // Format 1 drops the indentation of continuation lines outside quotes; a
  // second byte "`" opens no quote there either.
  const std::string text = "SELECT 1 AS \x81\x60,\n    `a`,\n    2";
  EXPECT_EQ(formatV1(text, findMultiByteCharset("sjis")), "SELECT 1 AS \x81\x60,\n`a`,\n2");
  EXPECT_EQ(formatV1(text), "SELECT 1 AS \x81\x60,\n    `a`,\n    2");
  const std::string quoted = "SELECT `\x81\x60x`,\n    2";
  EXPECT_EQ(formatV1(quoted, findMultiByteCharset("sjis")), "SELECT `\x81\x60x`,\n2");
}

TEST(MultiByteSql, TokensAndValuesKeepTwoByteCharacters) {
  const MultiByteCharset* sjis = charset("sjis");
  const std::string sql = "SELECT '\x83\x5C' INTO OUTFILE 'x'";
  // With the set, the literal ends at its own quote; without, it runs on.
  EXPECT_EQ(sqlTokenEnd(sql, 7, false, sjis), 11u);
  EXPECT_EQ(sqlTokenEnd(sql, 7, false, nullptr), 26u);
  EXPECT_EQ(sqlStringValue("'\x83\x5C'", false, sjis), "\x83\x5C");
  EXPECT_EQ(sqlStringValue("'\x83\x5Cn'", false, sjis), "\x83\x5Cn");
  EXPECT_EQ(sqlStringValue("'\x83\x5Cn'", false, nullptr), "\x83\n");

  // The OUTFILE after such a literal is still found and rewritten, and a
  // path holding such a character is quoted back without a doubled 0x5C.
  CaseSandbox s;
  s.root = "/r";
  s.dir = "/c";
  s.dirs["/r/tmp"] = CaseDir{"/c/dirs/tmp", true};
  auto got = serverQuery(s, sql + " ; SELECT 1 INTO OUTFILE 'tmp/\x83\x5C.txt'", false, sjis);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, sql + " ; SELECT 1 INTO OUTFILE '/c/dirs/tmp/\x83\x5C.txt'");
  got = serverQuery(s, "SELECT '\x83\x5C' INTO OUTFILE 'tmp/o.txt'", false, sjis);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, "SELECT '\x83\x5C' INTO OUTFILE '/c/dirs/tmp/o.txt'");
  EXPECT_EQ(localInfilePaths("LOAD DATA LOCAL INFILE '\x83\x5C' INTO TABLE t", false, sjis),
            std::vector<std::string>{"\x83\x5C"});
}

}  // namespace
}  // namespace vantrel::casescript
