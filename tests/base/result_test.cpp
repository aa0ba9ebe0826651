#include "base/result.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Tavrin {
namespace {

TEST(ResultTest, SuccessReadsAsNoError) {
  EXPECT_EQ(__internal::errGetValue(nullptr), 0);
  EXPECT_EQ(__internal::errGetCatgory(nullptr), 0);
  EXPECT_EQ(__internal::errGetDesc(nullptr), "");
  __internal::errFree(nullptr);

  Result<void> ok;
  EXPECT_TRUE(ok);
  EXPECT_EQ(ok.code(), 0);
  EXPECT_EQ(ok.desc(), "");
}

TEST(ResultTest, ErrnoErrorCarriesSystemText) {
  Result<void> r = resultErrNo(ENOENT);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.category(), 0);
  EXPECT_EQ(r.code(), ENOENT);
  EXPECT_EQ(r.desc(), "No such file or directory");
  // The cached text is the same object on a second read.
  EXPECT_EQ(&r.desc(), &r.desc());
}

TEST(ResultTest, OtherErrorCarriesCallerCodeAndText) {
  Result<int> r = resultOther(125, "no implementation");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.hasValue());
  EXPECT_EQ(r.category(), 4);
  EXPECT_EQ(r.code(), 125);
  EXPECT_EQ(r.desc(), "no implementation");
}

TEST(ResultTest, FormatsAsTrueOrFalse) {
  Result<void> ok;
  Result<void> bad = resultOther(1, "x");
  Result<std::string> value = std::string("v");
  EXPECT_EQ(fmt::format("{} {} {}", ok, bad, value), "true false true");
}

Result<void> failWith(int code) { return resultOther(code, "inner failure"); }

Result<int> outer(int code) {
  TAVRIN_TRY(failWith(code));
  return 7;
}

Result<int> passes() {
  TAVRIN_TRY(Result<void>());
  return 7;
}

TEST(ResultTest, TryPassesFailureUpAndOwnershipMoves) {
  Result<int> failed = outer(1002);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.code(), 1002);
  EXPECT_EQ(failed.desc(), "inner failure");

  // Moving hands the error over; both holders are destroyed without a double free.
  Result<int> moved = std::move(failed);
  EXPECT_EQ(moved.code(), 1002);

  Result<int> ok = passes();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok.value(), 7);
}

TEST(ResultDeathTest, WtfPrintsFatalLineAndAborts) {
  // The line goes to standard output; point it at standard error where the death test looks.
  EXPECT_DEATH(
      {
        dup2(2, 1);
        wtf(7, "boom");
      },
      "Tavrin faltal error 7, boom");
}

}  // namespace
}  // namespace Tavrin
