// Where the provider programs are looked for when none is configured.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace brackmoor::providers {

/// The entries of a PATH value, split at ":", in order; empty and relative
/// entries are left out, since they would make the engine's working folder
/// part of the search.
std::vector<std::filesystem::path> absolute_path_entries(std::string_view path_variable);

}  // namespace brackmoor::providers
