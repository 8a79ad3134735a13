// Web addresses that show the standard's tricky rules, each with the href a
// browser gives for it, or none when a browser refuses it.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace brackmoor::common::url {

/// One input and what `new URL(input).href` gives for it in a browser.
struct UrlCase {
  std::string_view input;                ///< may hold NUL and control bytes
  std::optional<std::string_view> href;  ///< none when the input is refused
};

/// The table of cases, grouped by rule.
std::span<const UrlCase> url_cases();

}  // namespace brackmoor::common::url
