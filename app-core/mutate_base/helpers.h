// Helpers shared by the mutation operations.
#pragma once

#include "app-core/core/action_host.h"
#include "app-core/core/app_core.h"
#include "app-core/core/host_actions.h"
#include "app-core/records/selection.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::core {

/// The member, trimmed, when it is a string of 1 to `max` characters after
/// trimming; else Invalid "{label} is required (maximum {max} characters).".
Result<std::string> required_text(const bj::value* member, std::string_view label, std::size_t max);
/// Milliseconds since 1970 as "YYYY-MM-DDTHH:MM:SS.mmmZ" (UTC, floored).
std::string format_timestamp(std::int64_t millis);
/// format_timestamp of now; 0 before 1970.
std::string now_timestamp();
std::string json_string_or(const std::optional<std::string>& text, std::string_view fallback);

/// Null: no selection. Otherwise the provider and model must be configured
/// and a given effort one of the model's.
Result<std::optional<Selection>> resolve_selection(const WorkspaceState& workspace, const bj::value& value);
/// "read", "ask", "workspace" or "full"; else Invalid "Invalid access level.".
Result<std::string> parse_access_level(const bj::value& value);
/// Decimal digits with "," between groups of three.
std::string format_thousands(std::uint64_t value);
/// Clears the allowance pause of each listed chat that exists.
void clear_quota_pauses(AppCore& core, const std::vector<std::string>& chat_ids);
inline constexpr const char* kSubagentLabel = "subagent";
/// The first provider whose id is the value's "providerId".
const Provider* find_value_provider(const std::vector<Provider>& providers, const bj::value& value);
/// The first model of the provider whose id is the value's "modelId".
const ModelInfo* find_value_model(const Provider* provider, const bj::value& value);
/// The object's "executable" member when it is a string.
std::optional<std::string> settings_executable(const bj::value* settings);

/// The value's member, or null when the value is not an object or lacks it.
const bj::value& member_of(const bj::value& value, std::string_view key);
/// The value's member as text; empty when missing or not a string.
std::string text_member_of(const bj::value& value, std::string_view key);

}  // namespace brackmoor::core
