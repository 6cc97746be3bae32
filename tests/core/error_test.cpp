/*
 * Exercises the Error value and the Result and Status types that carry it. Errors are matched by
 * identity and not by text, so Is and As have to walk through wraps, causes and joins to find a
 * sentinel or a typed payload. Result must keep the value or the error it was given through
 * copies, conversions and assignments.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltrin {
namespace {

// Shared by the tests as one object: a second error with the same text must not match it.
const Error ErrSample("образец");

struct HTTPStatus {
  int status;
};

TEST(Error, IsFindsSentinelThroughWrapsAndJoins) {
  Error wrapped = errors::Wrap(errors::Wrap(ErrSample, "inner"), "outer");
  EXPECT_EQ(wrapped.Text(), "outer: inner: образец");
  EXPECT_TRUE(errors::Is(wrapped, ErrSample));
  EXPECT_FALSE(errors::Is(errors::New("образец"), ErrSample)) << "same text is not the same error";

  Error other("другая ошибка");
  // Is has to search each branch: `other` is the first one, ErrSample lies two wraps deep in the
  // second.
  Error joined = errors::Join({other, wrapped});
  EXPECT_EQ(joined.Text(), "другая ошибка\nouter: inner: образец");
  EXPECT_TRUE(errors::Is(joined, ErrSample));
  EXPECT_TRUE(errors::Is(joined, other));
  EXPECT_TRUE(errors::Is(errors::Wrap(joined, "x"), other));
}

TEST(Error, AsReachesTypedPayloadThroughWrapping) {
  Error e = errors::WithPayload("HTTP 401", HTTPStatus{401});
  Error outer = errors::WithCause("запрос не выполнен (HTTP 401)", errors::Wrap(e, "x"));
  const HTTPStatus* st = errors::As<HTTPStatus>(outer);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->status, 401);
  // Without such a payload the answer is null, hence the assertion above before `st` is read.
  EXPECT_EQ(errors::As<HTTPStatus>(ErrSample), nullptr);
}

TEST(Error, SystemErrorsCarryErrnoAndKind) {
  Error e = errors::FromErrno(ENOENT, "open", "/nope");
  EXPECT_EQ(e.Text(), "open /nope: no such file or directory");
  EXPECT_TRUE(errors::Is(errors::Wrap(e, "чтение"), errors::ErrNotExist));
  EXPECT_FALSE(errors::Is(e, errors::ErrExist));
  EXPECT_EQ(errors::ErrnoOf(errors::Wrap(e, "x")), ENOENT);
  EXPECT_TRUE(errors::Is(errors::FromErrno(EEXIST, "open", "/x"), errors::ErrExist));
}

TEST(Error, JoinOfOneIsThatError) {
  Error e = errors::Join({ErrSample});
  EXPECT_TRUE(e.SameAs(ErrSample));
}

// Result is a class over std::expected; copies, conversions and assignments
// must keep what they carry. A Result<bool> is the trap: bool can be made
// from the Result itself (its explicit operator bool), so a careless
// constructor would copy "has a value" instead of the value.
TEST(Result, CopiesConversionsAndAssignmentsKeepWhatTheyCarry) {
  // Holds false on purpose: a copy made through operator bool would hold true here.
  Result<bool> no = false;
  Result<bool> copied = no;  // from a non-const lvalue
  ASSERT_TRUE(copied.has_value());
  EXPECT_FALSE(*copied);
  const Result<bool> failed = Fail(ErrSample);
  Result<bool> failedCopy = failed;
  ASSERT_FALSE(failedCopy.has_value());
  EXPECT_TRUE(errors::Is(failedCopy.error(), ErrSample));

  Result<long> widened = Result<int>(7);
  ASSERT_TRUE(widened.has_value());
  EXPECT_EQ(*widened, 7);

  std::expected<int, Error> plain = 4;
  Result<int> fromPlain = plain;
  EXPECT_EQ(fromPlain.value_or(0), 4);

  Result<std::string> text = std::string("a");
  // Assignment has to switch from value to error, and below back again.
  text = Fail("later");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Text(), "later");
  text = std::string("b");
  EXPECT_EQ(text.value_or(""), "b");

  // A default-constructed Status means success.
  Status done;
  EXPECT_TRUE(done.has_value());
  done = Fail(ErrSample);
  EXPECT_FALSE(done.has_value());
}

}  // namespace
}  // namespace veltrin
