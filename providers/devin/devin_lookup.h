// Which Devin program a turn starts: the configured one, or the first
// executable "devin" in the usual install folders and then the PATH.
#pragma once

#include "providers/native/provider_error.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::providers {

inline constexpr std::string_view kDevinPathRefusedText =
    "Choose the absolute path to your installed official devin executable.";
inline constexpr std::string_view kDevinNotFoundText =
    "Devin CLI was not found. Install the official CLI, run devin auth login, then discover models.";

/// The Devin program's path. A configured command (blank counts as none) is
/// checked as typed and is then the only candidate; otherwise the search
/// reads HOME and PATH. A hit is a regular file, links followed, that its
/// owner may execute. Refused: kind 0; nothing found: kind 1.
std::expected<std::string, ProviderError> find_devin_cli(std::optional<std::string> configured);

}  // namespace brackmoor::providers
