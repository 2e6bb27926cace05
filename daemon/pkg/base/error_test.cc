/*
 * Checks that wrapping an error keeps its causes and details within reach while the texts join up
 * as expected. System errors and Result are tested here too, since they build on the same Error
 * values.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"
#include "base/sys_error.h"

namespace holvane {
namespace {

// Each call to Named makes a new node, so only this object and its copies match.
const Error kErrTest = Error::Named("test condition");

// A detail type for these tests; As finds a detail by its exact type.
struct HttpStatus {
  int status;
};

TEST(Error, WrappedCauseStaysRecognisable) {
  Error inner = Error::Wrap("dial", kErrTest);
  Error outer = Error::Wrap("register peer", inner);
  EXPECT_EQ(outer.Text(), "register peer: dial: test condition");
  EXPECT_TRUE(outer.Is(kErrTest));
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(outer.Is(Error::Named("test condition")));  // same text, other error
  EXPECT_FALSE(Error("test condition").Is(kErrTest));
}

TEST(Error, CauseInTheMiddleOfTheText) {
  // The caller places the cause's text itself; WithCause adds nothing to the text it is given.
  Error e = Error::WithCause(fmt::format("listen named pipe {}: {}", "/run/x.sock", kErrTest.Text()), kErrTest);
  EXPECT_EQ(e.Text(), "listen named pipe /run/x.sock: test condition");
  EXPECT_TRUE(e.Is(kErrTest));
}

TEST(Error, DetailFoundThroughTheChain) {
  Error e = Error::Wrap("create lobby", Error::WithDetail("forbidden", HttpStatus{403}));
  // The detail sits on the cause, not on the outer error, so the search has to go one step down.
  ASSERT_NE(e.As<HttpStatus>(), nullptr);
  EXPECT_EQ(e.As<HttpStatus>()->status, 403);
  EXPECT_EQ(Error("x").As<HttpStatus>(), nullptr);
}

TEST(Error, DetailAndCauseTogether) {
  Error cause = Error::Wrap("bind", SysError("listen", "", EADDRINUSE));
  Error e = Error::WithDetail("failed to set listen_port: " + cause.Text(), HttpStatus{409}, cause);
  EXPECT_EQ(e.Text(), "failed to set listen_port: bind: listen: address already in use");
  ASSERT_NE(e.As<HttpStatus>(), nullptr);
  EXPECT_EQ(e.As<HttpStatus>()->status, 409);
  EXPECT_TRUE(e.Is(cause));
  // The errno lies two causes down, below the HttpStatus on the outer error.
  EXPECT_EQ(ErrnoOf(e), EADDRINUSE);  // the cause's own detail
}

TEST(Error, SystemErrorsReadLikeTheOthers) {
  Error e = SysError("open", "/nope", ENOENT);
  EXPECT_EQ(e.Text(), "open /nope: no such file or directory");
  EXPECT_EQ(ErrnoOf(Error::Wrap("read key", e)), ENOENT);
  // With no system error in the chain the result is 0.
  EXPECT_EQ(ErrnoOf(Error("plain")), 0);
}

TEST(Result, CarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Failf("odd value {}", v);
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().Text(), "odd value 3");
  Result<void> ok = Ok();
  EXPECT_TRUE(ok);
}

}  // namespace
}  // namespace holvane
