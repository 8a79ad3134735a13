// How the cloud operations read a text and a credential from a request's
// arguments: a number given where a text is expected counts as its digits,
// and a credential that is missing keeps the one saved before.
#pragma once

#include "cloud/errors/cloud_error.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::cloud {

/// The longest credential an argument may give, in bytes.
inline constexpr std::size_t kCloudCredentialLimit = 16'000;

/// The member `key` of `arguments` as text: a JSON string's text, or the
/// decimal digits of a non-negative JSON integer. None when `arguments` is
/// no object, the member is absent, or it holds anything else (null, a
/// boolean, a negative or fractional number, an array, an object).
std::optional<std::string> json_field_text(const boost::json::value& arguments, std::string_view key);
/// The same for the members of an object.
std::optional<std::string> json_field_text(const boost::json::object& arguments, std::string_view key);

/// The credential the member `key` gives (json_field_text), else a copy of
/// `fallback` (the saved connection's value), else the empty text. A text
/// over 16,000 bytes, or one holding NUL, line feed or carriage return, is
/// InvalidCredential, and its copy is wiped before it goes.
std::expected<std::string, CloudError> read_credential_argument(const boost::json::value& arguments,
                                                                std::string_view key,
                                                                std::optional<std::string_view> fallback);
/// The same for the members of an object.
std::expected<std::string, CloudError> read_credential_argument(const boost::json::object& arguments,
                                                                std::string_view key,
                                                                std::optional<std::string_view> fallback);

}  // namespace brackmoor::cloud
