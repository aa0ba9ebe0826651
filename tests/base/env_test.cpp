/*
 * Exercises setting and reading environment variables in the real process environment. Each test
 * uses its own variable names, so that values left behind do not affect the others.
 */
#include "base/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace Tavrin {
namespace {

TEST(EnvTest, SetThenGetReturnsValue) {
  ASSERT_TRUE(Sys::setEnv("TAVRIN_TEST_ENV_A", "first"));
  EXPECT_EQ(Sys::getEnv("TAVRIN_TEST_ENV_A"), "first");
  ASSERT_TRUE(Sys::setEnv("TAVRIN_TEST_ENV_A", "second"));
  EXPECT_EQ(Sys::getEnv("TAVRIN_TEST_ENV_A"), "second");
}

TEST(EnvTest, MissingAndEmptyReadTheSame) {
  ::unsetenv("TAVRIN_TEST_ENV_MISSING");
  EXPECT_EQ(Sys::getEnv("TAVRIN_TEST_ENV_MISSING"), "");
  ASSERT_TRUE(Sys::setEnv("TAVRIN_TEST_ENV_EMPTY", ""));
  EXPECT_EQ(Sys::getEnv("TAVRIN_TEST_ENV_EMPTY"), "");
}

TEST(EnvTest, ValuesUpTo1023BytesComeBackWhole) {
  const std::string fits(1023, 'x');
  ASSERT_TRUE(Sys::setEnv("TAVRIN_TEST_ENV_LONG", fits));
  EXPECT_EQ(Sys::getEnv("TAVRIN_TEST_ENV_LONG"), fits);

  // At 1024 bytes setting still succeeds, but reading gives an empty text, not a truncated one.
  ASSERT_TRUE(Sys::setEnv("TAVRIN_TEST_ENV_LONG", fits + "y"));
  EXPECT_EQ(Sys::getEnv("TAVRIN_TEST_ENV_LONG"), "");
}

TEST(EnvTest, InvalidNameFailsToSet) {
  // setenv rejects an empty name and one containing "=", which separates name from value.
  EXPECT_FALSE(Sys::setEnv("", "value"));
  EXPECT_FALSE(Sys::setEnv("A=B", "value"));
}

}  // namespace
}  // namespace Tavrin
