// The platform and architecture this build runs on, as the installed
// runtime's descriptor and the update manifests name them.
#pragma once

#include <string_view>

namespace brackmoor::updates {

/// The only platform name an installed runtime or a manifest may carry here.
inline constexpr std::string_view kPlatform = "linux";
/// The only architecture name an installed runtime or a manifest may carry here.
inline constexpr std::string_view kArchitecture = "x64";

}  // namespace brackmoor::updates
