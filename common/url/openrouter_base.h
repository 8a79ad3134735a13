// The API base address of the official OpenRouter service: the public one,
// or the one the environment names for this run (tests point it at a local
// service). Read once; every user of the address sees the same value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::common::url {

inline constexpr std::string_view kOpenRouterApiBaseVariable = "BRACKMOOR_OPENROUTER_API_BASE";
inline constexpr std::string_view kDefaultOpenRouterApiBase = "https://openrouter.ai/api/v1";

/// The setting as read: the base in use, and the refused value when the
/// variable held one (its caller logs that once).
struct OpenRouterApiBaseSetting {
  std::string base;
  std::optional<std::string> refused;
};

/// `value` when it is an https URL without credentials, query or fragment
/// whose path is exactly "/api/v1" (in its serialized form); else none.
std::optional<std::string> accepted_openrouter_api_base(std::string_view value);

/// The setting for an optional environment value: an unset or empty
/// variable gives the public address without a refusal.
OpenRouterApiBaseSetting read_openrouter_api_base(const char* value);

/// The setting of this process, read from its environment on first use.
const OpenRouterApiBaseSetting& openrouter_api_base_setting();

/// The base in use, without a trailing slash.
std::string_view openrouter_api_base();

}  // namespace brackmoor::common::url
