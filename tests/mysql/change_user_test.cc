// The COM_CHANGE_USER payload, its password answer and the replies of the
// commands that end in OK or ERR.
#include "mysql/change_user.h"

#include <gtest/gtest.h>

#include <string>

#include "mysql/server_error.h"

namespace vantrel::mysql {
namespace {

// Success becomes an empty string, so a reply that is wrongly accepted fails the comparison with
// the expected text.
std::string errorText(const base::Status& st) { return st ? "" : st.error().text(); }

TEST(ChangeUser, PayloadsAndReplies) {
  const UserChange bob{.user = "bob", .database = "db", .collation = 0x1234};
  std::string payload = changeUserPayload(bob);
  // The second zero byte after the name is the length of an empty auth answer; the password is
  // answered later, on the server's challenge. The collation 0x1234 goes out low byte first.
  EXPECT_EQ(payload, std::string("\x11"
                                 "bob\0\0db\0\x34\x12mysql_native_password\0",
                                 33));
  // Connection attributes, when given, close the payload.
  EXPECT_EQ(changeUserPayload(bob, "\x02\x01x"), payload + "\x02\x01x");

  // An OK packet: header, two zero counts, status 2 and no warnings.
  EXPECT_TRUE(commandReply(std::string("\0\0\0\2\0\0\0", 7)));
  base::Status err = commandReply(std::string("\xff\x15\x04#28000Access denied", 22));
  ASSERT_FALSE(err);
  const ServerError* se = asServerError(err.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, 1045);
  EXPECT_EQ(se->sqlState, "28000");
  EXPECT_EQ(se->message, "Access denied");
  // An ERR without the '#' marker, a bare 0xfe and an empty reply all end in the same error.
  for (std::string reply :
       {std::string("\xff\x15\x04no marker"), std::string("\xfe"), std::string()}) {
    EXPECT_EQ(errorText(commandReply(reply)), "unexpected MySQL command reply");
  }

  // The challenge is accepted with or without a closing NUL, and an empty password gives an empty
  // answer, not a failure.
  std::string challenge(20, 'n');
  auto empty = changeUserAuthAnswer(std::string("\xfemysql_native_password\0", 23) + challenge, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  auto scrambled =
      changeUserAuthAnswer(std::string("\xfemysql_native_password\0", 23) + challenge + '\0', "pw");
  ASSERT_TRUE(scrambled);
  EXPECT_EQ(scrambled->size(), 20u);
  // The second challenge has 5 bytes instead of 20, and the third packet stops before the NUL that
  // ends the plugin name.
  for (std::string bad : {std::string("\xfe"
                                      "caching_sha2_password\0",
                                      22) +
                              challenge,
                          std::string("\xfemysql_native_password\0short", 28),
                          std::string("\xfemysql_native_password")}) {
    EXPECT_EQ(errorText(changeUserAuthAnswer(bad, "pw").error()),
              "unsupported change_user authentication challenge");
  }
}

}  // namespace
}  // namespace vantrel::mysql
