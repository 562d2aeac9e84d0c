// Expected errors: the error-name tables, parsing `error` arguments, and
// checking outcomes against the expected list.
#include "casescript/interpreter/expected_errors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "casescript/interpreter/error_names.h"
#include "casescript/interpreter/interpreter.h"
#include "casescript/results/output_writer.h"
#include "casescript/results/result_format.h"
#include "casescript/session/session.h"
#include "mysql/server_error.h"
#include "server_util.h"

namespace vantrel::casescript {
namespace {

using Pairs = std::vector<std::pair<uint32_t, std::string>>;

// Reads code and name pairs until extraction fails, which is at the end of the file or at the
// first code that is not a number; what was read by then is returned. A file that cannot be opened
// is reported as a test failure and gives an empty list. The pairs keep the file's order, which
// matters to the caller, because the first name listed for a code wins there.
Pairs readPairs(const std::string& file) {
  std::ifstream in(std::string(VANTREL_SOURCE_DIR) + "/tools/error-names/" + file);
  EXPECT_TRUE(in) << file;
  Pairs pairs;
  uint32_t code = 0;
  std::string name;
  while (in >> code >> name) pairs.emplace_back(code, name);
  return pairs;
}

// The compiled-in tables agree with their sources, entry by entry: the
// published table decides every name and code it has (a name keeps its
// smallest code), and MariaDB's header fills in only what the table lacks.
TEST(ErrorNames, CompiledTablesFollowTheirSources) {
  const Pairs table = readPairs("error-names.tsv");
  const Pairs mariadb = readPairs("mariadb-error-names.tsv");
  // The exact count catches a read that stopped early, since readPairs does not report a malformed
  // row.
  ASSERT_EQ(table.size(), 1417u);
  ASSERT_FALSE(mariadb.empty());

  std::map<std::string, uint32_t> wantCode;
  std::map<uint32_t, std::string> wantName;
  for (const auto& [code, name] : table) {
    auto [it, added] = wantCode.emplace(name, code);
    // Names and codes resolve repeats differently: a name moves to its smallest code, whatever the
    // row order, while emplace below leaves a code with the first name listed for it.
    if (!added) it->second = std::min(it->second, code);
    wantName.emplace(code, name);
  }
  // Both sizes are taken before MariaDB's entries go in, so that the growth afterwards gives the
  // number of names and codes that the header added.
  const size_t tableNames = wantCode.size();
  const size_t tableCodes = wantName.size();
  // The table's own names and codes are kept apart from the wanted maps, which grow in the next
  // loop. Testing against wantCode there would take a name the header lists twice for a table name
  // on its second row, and its smaller code could be missed.
  std::set<std::string> tableNameSet;
  std::set<uint32_t> tableCodeSet;
  for (const auto& [code, name] : table) {
    tableNameSet.insert(name);
    tableCodeSet.insert(code);
  }
  for (const auto& [code, name] : mariadb) {
    if (!tableNameSet.count(name)) {
      auto [it, added] = wantCode.emplace(name, code);
      if (!added) it->second = std::min(it->second, code);
    }
    // The code is judged separately from the name. ER_KEY_COLUMN_DOES_NOT_EXIST, for instance, is
    // added as a name for 1072, but 1072 itself keeps the table's spelling.
    if (!tableCodeSet.count(code)) wantName.emplace(code, name);
  }

  const ErrorNameTables& t = errorNameTables();
  EXPECT_EQ(t.tableNames, tableNames);
  // This is five less than the 1417 rows, because five rows repeat a name that another row already
  // has.
  EXPECT_EQ(t.tableNames, 1412u);
  EXPECT_EQ(t.tableCodes, tableCodes);
  EXPECT_EQ(t.mariadbNames, wantCode.size() - tableNames);
  EXPECT_EQ(t.mariadbCodes, wantName.size() - tableCodes);
  EXPECT_GT(t.mariadbNames, 0u);
  // The loops below look up wanted entries only, so equal sizes are what rules out extra entries
  // in the compiled tables.
  ASSERT_EQ(t.byName.size(), wantCode.size());
  ASSERT_EQ(t.byCode.size(), wantName.size());
  for (const auto& [name, code] : wantCode) EXPECT_EQ(errorCodeByName(name), code) << name;
  for (const auto& [code, name] : wantName) EXPECT_EQ(errorNameByCode(code), name) << code;
}

TEST(ErrorNames, Lookups) {
  EXPECT_EQ(errorCodeByName("ER_DUP_ENTRY"), 1062u);
  EXPECT_EQ(errorCodeByName("HA_ERR_KEY_NOT_FOUND"), 120u);
  // Names under two codes give the smaller one.
  EXPECT_EQ(errorCodeByName("ER_NET_OK_PACKET_TOO_LARGE"), 3068u);
  EXPECT_EQ(errorCodeByName("ER_ACCOUNT_HAS_BEEN_LOCKED"), 3118u);
  // Lookups need not round-trip: 4075 gives this name, but the name gives 3068, the smaller of its
  // two codes.
  EXPECT_EQ(errorNameByCode(4075), "ER_NET_OK_PACKET_TOO_LARGE");
  // MariaDB-only names; a code the table has keeps the table's name.
  EXPECT_EQ(errorCodeByName("ER_KEY_COLUMN_DOES_NOT_EXIST"), 1072u);
  EXPECT_EQ(errorNameByCode(1072), "ER_KEY_COLUMN_DOES_NOT_EXITS");
  EXPECT_EQ(errorCodeByName("ER_UNKNOWN_DATA_TYPE"), 4161u);
  EXPECT_EQ(errorNameByCode(4161), "ER_UNKNOWN_DATA_TYPE");
  // The header's section markers are no error names; case matters; no
  // client names.
  for (std::string_view absent : {"ER_ERROR_FIRST", "ER_ERROR_LAST", "er_dup_entry", "ER_DUP_ENTR",
                                  "ER_DUP_ENTRYX", "", "CR_SERVER_LOST"})
    EXPECT_EQ(errorCodeByName(absent), std::nullopt) << absent;
  for (uint32_t absent : {0u, 125u, 2013u, 9999u, 70000u})
    EXPECT_EQ(errorNameByCode(absent), std::nullopt) << absent;
}

// One row: the `error` argument and the list it gives, or the error text.
struct ParseCase {
  std::string text;
  // An entry holds a code and a SQLSTATE: {1062, ""} stands for a code, {0, "42S02"} for a state
  // and {0, ""} for success. The field is compared only when error is empty.
  ErrorList want;
  std::string error;
};

TEST(ParseErrorList, Table) {
  const std::string bad = "invalid error code, name or SQLSTATE ";
  // One comma at the end is dropped, but an empty item anywhere else is refused, so "1062," passes
  // and "1062,," does not. White space inside an item separates entries as well, and repeated
  // entries are kept. Numbers must be unsigned and fit 32 bits, but need no known name, as 9999
  // shows. A state is a capital S and five characters, with lower-case letters refused. The error
  // quotes only the first bad entry: "1062, x\ty" reports "x".
  const std::vector<ParseCase> cases = {
      {"1062", {{1062, ""}}, ""},
      {"0", {{0, ""}}, ""},
      {" 1062 , 1064 ", {{1062, ""}, {1064, ""}}, ""},
      {"1062,", {{1062, ""}}, ""},
      {"007", {{7, ""}}, ""},
      {"9999", {{9999, ""}}, ""},
      {"4294967295", {{4294967295u, ""}}, ""},
      {"ER_DUP_ENTRY", {{1062, ""}}, ""},
      {"ER_NET_OK_PACKET_TOO_LARGE", {{3068, ""}}, ""},
      {"ER_UNKNOWN_DATA_TYPE", {{4161, ""}}, ""},
      {"S42S02", {{0, "42S02"}}, ""},
      {"S00000,ER_NO_SUCH_TABLE,0", {{0, "00000"}, {1146, ""}, {0, ""}}, ""},
      {"SHY000", {{0, "HY000"}}, ""},
      {"", {}, bad + "\"\""},
      {"  ,", {}, bad + "\"\""},
      {"1062,,1064", {}, bad + "\"\""},
      {"1062,,", {}, bad + "\"\""},
      {"s42S02", {}, bad + "\"s42S02\""},
      {"S42s02", {}, bad + "\"S42s02\""},
      {"S42S0", {}, bad + "\"S42S0\""},
      {"S42S021", {}, bad + "\"S42S021\""},
      {"er_dup_entry", {}, bad + "\"er_dup_entry\""},
      {"-1", {}, bad + "\"-1\""},
      {"+1", {}, bad + "\"+1\""},
      {"4294967296", {}, bad + "\"4294967296\""},
      {"1062 1064", {{1062, ""}, {1064, ""}}, ""},
      {"ER_TOO_BIG_SCALE\t1425, S42S02", {{1425, ""}, {1425, ""}, {0, "42S02"}}, ""},
      {"1062, x\ty", {}, bad + "\"x\""},
  };
  for (const ParseCase& c : cases) {
    base::Result<ErrorList> got = parseErrorList(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(), c.error) << c.text;
      EXPECT_TRUE(got.error().has(base::ErrorKind::kScript)) << c.text;
    }
  }
}

// A name the published table lists under two codes means, on a MariaDB
// server, the code MariaDB raises; elsewhere the smallest.
TEST(ParseErrorList, TwoCodeNamesFollowTheServer) {
  EXPECT_EQ(serverFamilyOf("10.11.6-MariaDB-0+deb12u1"), ServerFamily::kMariadb);
  EXPECT_EQ(serverFamilyOf("8.0.36"), ServerFamily::kOther);
  struct Case {
    std::string name;
    // The last two rows are controls: their names must give the same code for both families.
    uint32_t other, mariadb;
  } cases[] = {
      {"ER_ACCOUNT_HAS_BEEN_LOCKED", 3118, 4151},
      {"ER_NET_OK_PACKET_TOO_LARGE", 3068, 4075},
      {"ER_GENERATED_COLUMN_FUNCTION_IS_NOT_ALLOWED", 1901, 1901},
      {"ER_DUP_ENTRY", 1062, 1062},
  };
  for (const Case& c : cases) {
    auto other = parseErrorList(c.name, ServerFamily::kOther);
    auto mariadb = parseErrorList(c.name, ServerFamily::kMariadb);
    ASSERT_TRUE(other && mariadb) << c.name;
    EXPECT_EQ(*other, (ErrorList{{c.other, ""}})) << c.name;
    EXPECT_EQ(*mariadb, (ErrorList{{c.mariadb, ""}})) << c.name;
  }
}

TEST(ExpectedErrors, CutsTheCommentThenExpandsVariables) {
  Interpreter in;
  in.vars.put("dup", "ER_DUP_ENTRY");
  in.vars.put("hash", "#");
  // The text is cut to "$dup, S42S02 " before expansion, which leaves a code and a state. Had the
  // comment survived, 1064 would have shown up as a further entry.
  base::Result<ErrorList> got = expectedErrors(in, "$dup, S42S02 # 1064");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, (ErrorList{{1062, ""}, {0, "42S02"}}));
  // A "#" that comes from a variable is no comment.
  got = expectedErrors(in, "1062,$hash");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "invalid error code, name or SQLSTATE \"#\"");
  // Once the comment is cut nothing remains, and an argument without entries is an error rather
  // than an empty list.
  EXPECT_FALSE(expectedErrors(in, "# nothing"));
}

TEST(ErrorListText, JoinsCodesAndStates) {
  EXPECT_EQ(errorListText({}), "");
  EXPECT_EQ(errorListText({{1062, ""}}), "1062");
  // A state gets its S back, so the text uses the same notation that parseErrorList reads.
  EXPECT_EQ(errorListText({{0, "42S02"}, {1146, ""}, {0, ""}}), "S42S02,1146,0");
}

// The case state that checkError reads and writes, with output captured.
struct CheckFixture {
  VariableStore vars;
  // Declared before out, which writes through a pointer to it: members are destroyed in reverse
  // order, so the sink outlives the writer.
  StringSink sink;
  OutputWriter out{&sink};
  ResultFormat format;

  // An outcome of nullopt means that the statement succeeded. Output and variables carry over from
  // one call to the next on the same fixture, so a test that needs a blank start takes a new
  // fixture or clears the sink.
  base::Status check(const ErrorList& expected, const std::optional<base::Error>& outcome,
                     bool resultLog = true, bool continueOnError = false) {
    base::Status st = checkError(expected, outcome,
                                 ErrorCheckScope{.vars = vars,
                                                 .out = out,
                                                 .format = format,
                                                 .resultLog = resultLog,
                                                 .continueOnError = continueOnError});
    EXPECT_TRUE(out.flush());
    return st;
  }
};

base::Error dupEntry() {
  return mysql::serverError(1062, "23000", "Duplicate entry '1' for key 'PRIMARY'");
}

// One outcome row: the expected list, the outcome, the switches, and what
// must be written and returned ("" for success).
struct CheckCase {
  std::string name;
  ErrorList expected;
  std::optional<base::Error> outcome;
  // This is the "abort off" of the row names. The two switches stand here in the opposite order to
  // the parameters of CheckFixture::check, so take care when passing them on by position.
  bool continueOnError;
  bool resultLog;
  std::string wantOutput;
  std::string wantError;
};

TEST(CheckError, OutcomeRows) {
  // The same error has two forms: the line written to the result shows only the state, while the
  // text of a returned error shows the code as well.
  const std::string line = "ERROR 23000: Duplicate entry '1' for key 'PRIMARY'\n";
  const std::string server = "Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'";
  // With an empty list, continueOnError decides whether an error is returned. Otherwise the list
  // decides, and a mismatch is returned even with abort off. A match on a single entry writes the
  // error line; a match in a longer list writes a fixed sentence, or nothing if the list begins
  // with success. A miss writes the error line too. Turning resultLog off suppresses the text but
  // never alters the status.
  const std::vector<CheckCase> cases = {
      {"error, empty list, abort on", {}, dupEntry(), false, true, "", server},
      {"error, empty list, abort off", {}, dupEntry(), true, true, line, ""},
      {"error, empty list, abort off, no result log", {}, dupEntry(), true, false, "", ""},
      {"error matched by code", {{1062, ""}}, dupEntry(), false, true, line, ""},
      {"error matched by state", {{0, "23000"}}, dupEntry(), false, true, line, ""},
      {"error matched by name's code, abort off", {{1062, ""}}, dupEntry(), true, true, line, ""},
      {"match in a list",
       {{1064, ""}, {1062, ""}},
       dupEntry(),
       false,
       true,
       "Got one of the listed errors\n",
       ""},
      {"match by state in a list",
       {{1064, ""}, {0, "23000"}},
       dupEntry(),
       false,
       true,
       "Got one of the listed errors\n",
       ""},
      {"match in a list that begins with success",
       {{0, ""}, {1062, ""}},
       dupEntry(),
       false,
       true,
       "",
       ""},
      {"match in a list, no result log",
       {{1064, ""}, {1062, ""}},
       dupEntry(),
       false,
       false,
       "",
       ""},
      {"miss", {{1064, ""}}, dupEntry(), false, true, line, "expected MySQL error 1064: " + server},
      {"miss in a list, abort off",
       {{1064, ""}, {0, "42S02"}},
       dupEntry(),
       true,
       true,
       line,
       "expected MySQL error 1064,S42S02: " + server},
      {"miss without result log",
       {{0, ""}},
       dupEntry(),
       false,
       false,
       "",
       "expected MySQL error 0: " + server},
      {"success, empty list", {}, std::nullopt, false, true, "", ""},
      {"success expected by 0", {{1062, ""}, {0, ""}}, std::nullopt, false, true, "", ""},
      {"success expected by S00000", {{0, "00000"}}, std::nullopt, false, true, "", ""},
      {"unexpected success",
       {{1146, ""}},
       std::nullopt,
       false,
       true,
       "",
       "expected MySQL error 1146, statement succeeded"},
      {"unexpected success, abort off",
       {{1146, ""}, {0, "42S02"}},
       std::nullopt,
       true,
       true,
       "",
       "expected MySQL error 1146,S42S02, statement succeeded"},
  };
  for (const CheckCase& c : cases) {
    CheckFixture f;
    base::Status st = f.check(c.expected, c.outcome, c.resultLog, c.continueOnError);
    EXPECT_EQ(f.sink.text(), c.wantOutput) << c.name;
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.wantError) << c.name;
    // A failed expectation concerns the statement's outcome, not the wording of the script, so it
    // must not carry kScript as the refusals of parseErrorList do.
    EXPECT_FALSE(st.error().has(base::ErrorKind::kScript)) << c.name;
    // A server error stays findable behind the expectation's message.
    if (c.outcome) {
      const mysql::ServerError* found = mysql::asServerError(st.error());
      ASSERT_NE(found, nullptr) << c.name;
      EXPECT_EQ(found->code, 1062) << c.name;
    }
  }
}

TEST(CheckError, OtherErrorsPassUnchanged) {
  const base::Error script = base::Error(base::ErrorKind::kScript, "bad script");
  // Neither outcome comes from the server, so the expected list does not apply, and even
  // continueOnError, passed as true below, must not swallow it.
  for (const base::Error& outcome : {script, base::deadlineExceededError()}) {
    CheckFixture f;
    // Preset so that the last check can prove that nothing was recorded: a recorded outcome would
    // overwrite this value and add the name and state variables.
    f.vars.put("mysql_errno", "1");
    base::Status st = f.check({{1062, ""}}, outcome, true, true);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(outcome));
    EXPECT_EQ(st.error().text(), outcome.text());
    EXPECT_EQ(f.sink.text(), "");
    EXPECT_EQ(f.vars.all(), (std::unordered_map<std::string, std::string>{{"mysql_errno", "1"}}));
  }
}

TEST(CheckError, WrappedServerErrorIsMatched) {
  CheckFixture f;
  // The wrapper puts "reap: " in front of the text, so the match has to find the server error
  // inside the chain instead of reading the outer message.
  base::Error wrapped = base::wrapf(dupEntry(), "reap: {}", dupEntry());
  EXPECT_TRUE(f.check({{0, "23000"}}, wrapped));
  EXPECT_EQ(f.sink.text(), "ERROR 23000: Duplicate entry '1' for key 'PRIMARY'\n");

  CheckFixture miss;
  base::Status st = miss.check({{1064, ""}}, wrapped);
  ASSERT_FALSE(st);
  // The message quotes the server error itself; the wrapper stays in the chain.
  EXPECT_EQ(st.error().text(),
            "expected MySQL error 1064: Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'");
  EXPECT_TRUE(st.error().is(wrapped));
}

TEST(CheckError, ErrorLineGoesThroughTheNotedFormat) {
  CheckFixture f;
  f.format.replacer = std::make_shared<TextReplacer>(
      std::vector<TextReplacer::Pair>{{"'1'", "'N'"}, {"PRIMARY", "K"}});
  // The three calls share one format and one sink. The second call misses, yet its line is
  // rewritten as well, which shows that a check does not use up the replacer.
  EXPECT_TRUE(f.check({{1062, ""}}, dupEntry()));
  EXPECT_FALSE(f.check({{1064, ""}}, dupEntry()));
  // "Got one of the listed errors" is no server text and is not rewritten.
  EXPECT_TRUE(f.check({{1064, ""}, {1062, ""}}, dupEntry()));
  EXPECT_EQ(f.sink.text(),
            "ERROR 23000: Duplicate entry 'N' for key 'K'\n"
            "ERROR 23000: Duplicate entry 'N' for key 'K'\n"
            "Got one of the listed errors\n");
}

TEST(CheckError, RecordsTheOutcomeInVariables) {
  CheckFixture f;
  // One fixture serves all the steps, so each one has to overwrite what the step before it left in
  // the variables.
  ASSERT_TRUE(f.check({{1062, ""}}, dupEntry()));
  EXPECT_EQ(f.vars.value("mysql_errno"), "1062");
  EXPECT_EQ(f.vars.value("mysql_errname"), "ER_DUP_ENTRY");
  EXPECT_EQ(f.vars.value("mysql_sqlstate"), "23000");

  // Recorded before abort-on-error ends the case.
  EXPECT_FALSE(f.check({}, mysql::serverError(9999, "HY000", "odd")));
  EXPECT_EQ(f.vars.value("mysql_errno"), "9999");
  EXPECT_EQ(f.vars.value("mysql_errname"), "<Unknown>");
  EXPECT_EQ(f.vars.value("mysql_sqlstate"), "HY000");

  // A MariaDB-only code has its name too.
  ASSERT_TRUE(f.check({{4161, ""}}, mysql::serverError(4161, "HY000", "unknown type")));
  EXPECT_EQ(f.vars.value("mysql_errname"), "ER_UNKNOWN_DATA_TYPE");

  // Success resets them, even when it was not expected.
  EXPECT_FALSE(f.check({{1146, ""}}, std::nullopt));
  EXPECT_EQ(f.vars.value("mysql_errno"), "0");
  EXPECT_EQ(f.vars.value("mysql_errname"), "");
  EXPECT_EQ(f.vars.value("mysql_sqlstate"), "00000");
}

TEST(CheckError, WriteFailureIsReported) {
  const std::string lost = "output writer has no destination";
  // In the first row the error matches, so the lost write alone turns success into failure. In the
  // second the mismatch comes first and the write error follows on a line of its own; neither may
  // hide the other.
  const std::vector<std::pair<ErrorList, std::string>> cases = {
      {{{1062, ""}}, lost},
      {{{1064, ""}},
       "expected MySQL error 1064: Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'\n" +
           lost},
  };
  for (const auto& [expected, want] : cases) {
    VariableStore vars;
    OutputWriter out(nullptr, 1);  // no sink: the first write spills and fails
    ResultFormat format;
    // The two switches are left out, so this also relies on the scope's default of writing to the
    // result; without that no write would be tried.
    base::Status st = checkError(expected, dupEntry(),
                                 ErrorCheckScope{.vars = vars, .out = out, .format = format});
    ASSERT_FALSE(st) << want;
    EXPECT_EQ(st.error().text(), want);
  }
}

TEST(CheckError, InterpreterOverloadUsesItsSwitches) {
  Interpreter in;
  StringSink sink;
  in.out.setSink(&sink);
  in.log.continueOnError = true;
  ResultFormat noted;
  // The list is empty, so this passes only if the overload takes continueOnError from the
  // interpreter's log settings.
  EXPECT_TRUE(checkError(in, {}, dupEntry(), noted));
  ASSERT_TRUE(in.out.flush());
  EXPECT_EQ(sink.text(), "ERROR 23000: Duplicate entry '1' for key 'PRIMARY'\n");
  EXPECT_EQ(in.vars.value("mysql_errno"), "1062");
  // The sink is declared after the interpreter and so is destroyed before it; detaching it keeps
  // the writer from holding a pointer to a dead object.
  in.out.setSink(nullptr);
}

// Real server errors carry the codes and states that the table and the
// matching rules expect.
TEST(CheckError, AgainstTheServer) {
  std::string why;
  testing::SharedServer* server = testing::SharedServer::get(why);
  // Without a server the test fails with the reason instead of being skipped.
  ASSERT_NE(server, nullptr) << why;
  base::Context ctx = base::Context::background();
  auto opened = openSession(ctx, server->unixSettings());
  ASSERT_TRUE(opened) << opened.error().text();
  Session& s = **opened;
  // A temporary table belongs to its session, so other users of the shared server do not see it,
  // and it goes away when the connection closes.
  ASSERT_TRUE(s.conn->exec(ctx, "CREATE TEMPORARY TABLE dup (a INT PRIMARY KEY)"));
  ASSERT_TRUE(s.conn->exec(ctx, "INSERT INTO dup VALUES (1)"));
  base::Status dup = s.conn->exec(ctx, "INSERT INTO dup VALUES (1)");
  ASSERT_FALSE(dup);
  base::Status missing = s.conn->exec(ctx, "SELECT * FROM no_such_table_here");
  ASSERT_FALSE(missing);

  CheckFixture f;
  auto named = parseErrorList("ER_DUP_ENTRY");
  ASSERT_TRUE(named);
  EXPECT_TRUE(f.check(*named, dup.error()));
  EXPECT_EQ(f.sink.text(), "ERROR 23000: Duplicate entry '1' for key 'PRIMARY'\n");
  EXPECT_EQ(f.vars.value("mysql_errname"), "ER_DUP_ENTRY");

  // The sink still holds the line of the first check, which would otherwise stand in front of the
  // text compared below.
  f.sink.clear();
  auto byState = parseErrorList("S42S02,ER_DUP_ENTRY");
  ASSERT_TRUE(byState);
  // The missing table matches by its state, the first entry. As the list has two entries, the
  // fixed sentence is written, while the variable still gets the name of the error that the server
  // raised.
  EXPECT_TRUE(f.check(*byState, missing.error()));
  EXPECT_EQ(f.sink.text(), "Got one of the listed errors\n");
  EXPECT_EQ(f.vars.value("mysql_errname"), "ER_NO_SUCH_TABLE");
  EXPECT_TRUE(s.conn->close());
}

}  // namespace
}  // namespace vantrel::casescript
