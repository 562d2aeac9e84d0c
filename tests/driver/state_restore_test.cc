// The statements that put back what a case left on a server vantrel did not
// start: only what the case created or changed, and never a guess.
#include "driver/state/state_restore.h"

#include <gtest/gtest.h>

namespace vantrel::driver {
namespace {

using What = StateChange::What;

// Each row pairs one change with its exact undo. Object names are split at their dot and each part
// is put in backticks, with a backtick inside doubled: te`st.t becomes `te``st`.`t`. A name with
// no dot or with two gives no statement. A user name is split at its last @, so o'k@local@host has
// host as its host part and keeps the first @ in the name.
TEST(StateRestoreTest, OnlyWhatTheCaseCreatedOrChangedIsPutBack) {
  struct Case {
    // The strings are, in order, the kind of thing, its name, the value before and the value
    // after. A changed global goes back to the fourth member: for max_connections 151 and 77, the
    // statement sets 151.
    StateChange change;
    // nullopt means that no statement exists for the change, which a row must state outright.
    std::optional<std::string> statement;
  } cases[] = {
      {{What::kAdded, "database", "leak", "", "latin1_swedish_ci"}, "DROP DATABASE `leak`"},
      {{What::kAdded, "table", "test.t1", "", ""}, "DROP TABLE `test`.`t1`"},
      {{What::kAdded, "table", "te`st.t", "", ""}, "DROP TABLE `te``st`.`t`"},
      {{What::kAdded, "view", "test.v", "", ""}, "DROP VIEW `test`.`v`"},
      {{What::kAdded, "sequence", "test.s", "", ""}, "DROP SEQUENCE `test`.`s`"},
      {{What::kAdded, "procedure", "test.p", "", ""}, "DROP PROCEDURE `test`.`p`"},
      {{What::kAdded, "package body", "test.k", "", ""}, "DROP PACKAGE BODY `test`.`k`"},
      {{What::kAdded, "trigger", "test.tr", "", ""}, "DROP TRIGGER `test`.`tr`"},
      {{What::kAdded, "event", "test.e", "", "ENABLED"}, "DROP EVENT `test`.`e`"},
      {{What::kAdded, "user", "u1@%", "", "{}"}, "DROP USER 'u1'@'%'"},
      {{What::kAdded, "user", "o'k@local@host", "", "{}"}, "DROP USER 'o\\'k@local'@'host'"},
      {{What::kAdded, "role", "r1", "", "{}"}, "DROP ROLE `r1`"},
      {{What::kChanged, "global", "max_connections", "151", "77"},
       "SET GLOBAL max_connections = 151"},
      {{What::kChanged, "global", "auto_increment_offset", "-1", "1"},
       "SET GLOBAL auto_increment_offset = -1"},
      {{What::kChanged, "global", "sql_mode", "STRICT_TRANS_TABLES", ""},
       "SET GLOBAL sql_mode = 'STRICT_TRANS_TABLES'"},
      {{What::kChanged, "global", "init_connect", "SET @a='x\\'", "SET @a=1"},
       "SET GLOBAL init_connect = 'SET @a=\\'x\\\\\\''"},
      {{What::kChanged, "global", "init_connect", "", "SET @a=1"}, "SET GLOBAL init_connect = ''"},
      {{What::kAdded, "session", "12", "", "root Query SELECT SLEEP(30)"}, "KILL CONNECTION 12"},
      // Left as they are: what existed before, what cannot be named safely,
      // other users' sessions and kinds with no undo of their own.
      {{What::kRemoved, "table", "test.old", "", ""}, std::nullopt},
      {{What::kRemoved, "database", "keep", "x", ""}, std::nullopt},
      {{What::kChanged, "user", "root@localhost", "{}", "{\"x\":1}"}, std::nullopt},
      {{What::kAdded, "table", "a.b.c", "", ""}, std::nullopt},
      {{What::kAdded, "table", "nodot", "", ""}, std::nullopt},
      {{What::kAdded, "global", "new_plugin_var", "", "1"}, std::nullopt},
      {{What::kChanged, "global", "x; DROP DATABASE y", "1", "2"}, std::nullopt},
      {{What::kAdded, "session", "13", "", "bob Sleep"}, std::nullopt},
      {{What::kAdded, "session", "13 OR 1", "", "root Sleep"}, std::nullopt},
      {{What::kAdded, "grant", "SELECT on test.* to u@%", "", "NO"}, std::nullopt},
      {{What::kAdded, "plugin", "example", "", "ACTIVE"}, std::nullopt},
      {{What::kAdded, "servers", "s1", "", "h"}, std::nullopt},
  };
  // The second argument decides which sessions may be killed: the row whose detail starts with
  // root yields KILL, the one starting with bob yields nothing. changeText names the failing row.
  for (const Case& c : cases)
    EXPECT_EQ(restoreStatement(c.change, "root"), c.statement) << changeText(c.change);
}

TEST(StateRestoreTest, TheNoteSaysWhatWasAndWasNotPutBack) {
  EXPECT_EQ(restoreNote({}), "");
  // The first inner list holds what was put back, the second what was not. Entries within a list
  // are joined by "; ", and the text starts with a space, while an empty note is an empty string
  // without one.
  EXPECT_EQ(restoreNote({{"table test.t1", "global a 1 → 2"}, {"table test.old removed"}}),
            " (put back: table test.t1; global a 1 → 2) (not put back: table test.old removed)");
}

}  // namespace
}  // namespace vantrel::driver
