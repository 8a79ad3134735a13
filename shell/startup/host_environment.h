// What the host machine offers the engine: operating system and version,
// architecture, the user's shell and the developer tools on PATH.
#pragma once

#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::shell {

/// The tools looked for, in the order they are listed.
inline constexpr std::string_view kProbedTools[] = {"git",  "node", "npm",   "python3", "python", "rg",     "uv",
                                                    "bun",  "pnpm", "yarn",  "cargo",   "go",     "dotnet", "cmake"};
/// Most PATH entries looked at (absolute ones, in order).
inline constexpr std::size_t kMaxSearchFolders = 128;

/// The absolute entries of `path_text` split at ":", at most 128.
std::vector<std::string> search_folders(std::string_view path_text);

/// {"architecture", "os", "shell", "tools", "version"}; never fails.
boost::json::value probe_host_environment();

}  // namespace brackmoor::shell
