// The check the media tests make of a refusal: its kind and its exact text.
#pragma once

#include "common/errors/core_error.h"

#include <gtest/gtest.h>

#include <string_view>

namespace brackmoor::media::testing {

template <class T>
void expect_error(const common::Result<T>& result, common::CoreErrorKind kind, std::string_view text) {
  ASSERT_FALSE(result.has_value()) << "expected: " << text;
  EXPECT_EQ(result.error().kind(), kind) << result.error().text();
  EXPECT_EQ(result.error().text(), text);
}

}  // namespace brackmoor::media::testing
