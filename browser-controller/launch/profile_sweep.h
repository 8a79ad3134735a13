// The sweep of the profile folders that earlier runs left in a profile root.
#pragma once

#include <filesystem>

namespace brackmoor::browser {

/// Removes every real folder in `root` whose name is valid UTF-8 and starts
/// with "brackmoor-browser-" (that name alone included), with everything in
/// it. Files, links (and what they point at) and other names stay. A root
/// that open_private_profile_root refuses, a missing one included, is left
/// alone; every failure is ignored. Blocking.
void sweep_stale_profiles(const std::filesystem::path& root);

}  // namespace brackmoor::browser
