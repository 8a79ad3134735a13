// Where one model request goes and how it is spoken.
#pragma once

#include "providers/api/wire_style.h"

#include <cstdint>
#include <optional>
#include <string>

namespace brackmoor::providers {

/// A provider's connection as one request sees it (built per request).
struct ProviderEndpoint {
  /// The provider's "runtimeContext" (a positive whole number), when set.
  std::optional<std::uint64_t> runtime_context;
  std::string id;
  /// The provider's display name; the label that starts the client's messages.
  std::string name;
  /// The provider kind, such as "ollama", "openrouter" or "lmstudio".
  std::string kind;
  /// The API base as the user configured it.
  std::string base_url;
  /// The provider's "runtimeContextMode" when it is a text (also an empty one).
  std::optional<std::string> runtime_context_mode;
  /// True when the provider's mode is "cloud".
  bool cloud = false;
  WireStyle wire_style = WireStyle::Chat;
};

/// An endpoint with copies of the four texts, the flag and the style, and no
/// runtime context or mode.
ProviderEndpoint new_provider_endpoint(std::string id, std::string name, std::string kind, bool cloud,
                                       WireStyle wire_style, std::string base_url);

}  // namespace brackmoor::providers
