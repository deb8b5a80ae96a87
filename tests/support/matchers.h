/*
 * gMock matchers for result types that offer has_value(), error() and operator*, such as
 * std::expected; a failed check shows the held error or says that a value was held.
 */
#pragma once

#include <gmock/gmock.h>

// EXPECT_THAT(result, IsOkAndHolds(5)); EXPECT_THAT(result, ErrorIs("exact text")).
MATCHER_P(IsOkAndHolds, inner, "") {
  if (!arg.has_value()) {
    *result_listener << "which is the error \"" << arg.error() << "\"";
    return false;
  }
  return ::testing::ExplainMatchResult(inner, *arg, result_listener);
}

MATCHER(IsOk, "") {
  if (!arg.has_value()) {
    *result_listener << "which is the error \"" << arg.error() << "\"";
    return false;
  }
  return true;
}

MATCHER_P(ErrorIs, text, "") {
  if (arg.has_value()) {
    *result_listener << "which holds a value";
    return false;
  }
  // Compared as std::string, so `text` may be a literal, a std::string or a string_view.
  return ::testing::ExplainMatchResult(::testing::Eq(std::string(text)), arg.error(), result_listener);
}
