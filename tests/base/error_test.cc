/*
 * Checks that errors keep their kind, detail and identity while text is wrapped around them, and
 * that Result and Status carry them through nested calls. Searches walk from the outer error to
 * those it wraps.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace vantrel::base {
namespace {

class CodeDetail : public ErrorDetail {
 public:
  explicit CodeDetail(int c) : code(c) {}
  int code;
};

TEST(ErrorTest, WrappedErrorsStayFindable) {
  Error inner(ErrorKind::kScript, "bad command", std::make_shared<CodeDetail>(7));
  // `inner` is passed twice: first as the wrapped error, then as the value for the last
  // placeholder.
  Error outer = wrapf(inner, "{}:{}: {}", "a.test", 3, inner);
  Error outermost = wrapPrefix(outer, "worker 1: ");
  EXPECT_EQ(outermost.text(), "worker 1: a.test:3: bad command");
  // The wrapper's own kind stays plain; has() and findKind() find the script error below it.
  EXPECT_EQ(outermost.kind(), ErrorKind::kPlain);
  EXPECT_TRUE(outermost.has(ErrorKind::kScript));
  EXPECT_FALSE(outermost.has(ErrorKind::kSkip));
  ASSERT_NE(outermost.find<CodeDetail>(), nullptr);
  EXPECT_EQ(outermost.find<CodeDetail>()->code, 7);
  EXPECT_EQ(outermost.findKind(ErrorKind::kScript)->text(), "bad command");
}

TEST(ErrorTest, IdentityIsNotText) {
  Error sentinel("cases failed");
  Error lookalike("cases failed");
  EXPECT_TRUE(sentinel.is(sentinel));
  EXPECT_FALSE(lookalike.is(sentinel));
  EXPECT_TRUE(wrapPrefix(sentinel, "x: ").is(sentinel));
  // A copy shares the identity of its source, unlike a second error built from the same text.
  Error copy = sentinel;
  EXPECT_TRUE(copy.is(sentinel));
}

TEST(ErrorTest, JoinListsOnePerLine) {
  EXPECT_FALSE(joinErrors({std::nullopt, std::nullopt}).has_value());
  Error a("first");
  // Empty entries are dropped, and the one error left is still recognised as `a`.
  EXPECT_TRUE(joinErrors({std::nullopt, a})->is(a));
  auto both = joinErrors({a, Error(ErrorKind::kSkip, "second")});
  EXPECT_EQ(both->text(), "first\nsecond");
  EXPECT_TRUE(both->has(ErrorKind::kSkip));
  EXPECT_TRUE(both->is(a));
}

TEST(ErrorTest, SystemErrorReadsLowerCase) {
  Error e = systemError("open /x", ENOENT);
  EXPECT_EQ(e.text(), "open /x: no such file or directory");
  EXPECT_EQ(wrapPrefix(e, "a: ").systemErrno(), ENOENT);
}

Result<int> half(int v) {
  if (v % 2) return errorf("odd value {}", v);
  return v / 2;
}

// VT_ASSIGN returns the error to the caller when a step fails. quarter(8) passes through 4 to 2;
// quarter(6) gets 3, and the second half() fails with "odd value 3".
Result<int> quarter(int v) {
  VT_ASSIGN(int h, half(v));
  VT_ASSIGN(int q, half(h));
  return q;
}

// VT_TRY drops the value and passes on only a failure.
Status check(int v) {
  VT_TRY(half(v));
  return ok();
}

TEST(ResultTest, PropagatesValuesAndErrors) {
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "odd value 3");
  EXPECT_EQ(r.value_or(-1), -1);
  EXPECT_TRUE(check(4));
  EXPECT_EQ(check(5).error().text(), "odd value 5");
  Result<std::string> s = std::string("x");
  EXPECT_EQ(s->size(), 1u);
  Result<std::string> u = unexpected(Error("no"));
  EXPECT_FALSE(u.has_value());
}

}  // namespace
}  // namespace vantrel::base
