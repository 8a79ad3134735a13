// The endpoint of the public model directory that the desktop host's model
// refresh reads.
#pragma once

#include "providers/api/provider_endpoint.h"

#include <string>
#include <string_view>

namespace brackmoor::providers {

inline constexpr std::string_view kModelDirectoryId = "public-model-directory";
inline constexpr std::string_view kModelDirectoryName = "Model information";
inline constexpr std::string_view kModelDirectoryKind = "openrouter";

/// An endpoint description with copies of the four texts, the flag and the
/// style, and no runtime context or mode.
ProviderEndpoint directory_endpoint(std::string id, std::string name, std::string kind, bool cloud,
                                    WireStyle wire_style, std::string base_address);

/// The public model directory at `base_address` (a setting): its id and
/// name, kind "openrouter", cloud, chat style.
ProviderEndpoint public_model_directory_endpoint(std::string base_address);

}  // namespace brackmoor::providers
