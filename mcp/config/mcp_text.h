// What the MCP client shares about texts and values: clipping, the JSON size
// limits, the redaction of a server's private values, the capability test,
// the request time limit and the environment a local server starts with.
#pragma once

#include "mcp/config/server_config.h"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::mcp {

/// The engine's own environment, taken once when the manager is built.
using EnvironmentSnapshot = std::map<std::string, std::string, std::less<>>;
using EnvironmentHandle = std::shared_ptr<const EnvironmentSnapshot>;

/// This process's environment now, ordered by name.
EnvironmentSnapshot snapshot_process_environment();

/// The first `count` characters, with C0 and C1 controls as spaces.
std::string clip_mcp_text(std::string_view text, std::size_t count);

/// Nothing, or "{label} exceeds the {limit}-byte limit." / "MCP JSON could not be encoded.".
std::optional<std::string> check_mcp_json_size(const bj::value& value, std::size_t limit, std::string_view label);

/// The limits of the client's size checks.
inline constexpr std::size_t kMcpArgumentsLimit = 65'536;
inline constexpr std::size_t kMcpRequestLimit = 65'536;
inline constexpr std::size_t kMcpCatalogPageLimit = 2'097'152;
inline constexpr std::size_t kMcpResultLimit = 524'288;

/// The values a server's texts must never show.
struct Redactor {
  const McpServerConfig& config;
  const PrivateConfig& private_config;
  const EnvironmentSnapshot& environment;

  std::string text(std::string_view text) const;
  void value(bj::value& value) const;
  /// Redacted, then clipped to 600 characters.
  std::string clipped(std::string_view text) const;
};

/// False for a missing, null or false member; true otherwise.
bool mcp_capability_enabled(const bj::value& capabilities, std::string_view member);

/// The request's limit: never longer than the configuration's, at least 250 ms, at most 120,000 ms.
std::uint64_t effective_mcp_timeout(const McpServerConfig& config, std::optional<std::uint64_t> requested);

/// The environment of a local server: the baseline names and the allowlist
/// taken from the engine's snapshot, then the private env.
NameValueMap build_mcp_process_environment(const McpServerConfig& config, const PrivateConfig& private_config,
                                           const EnvironmentSnapshot& environment);

}  // namespace brackmoor::mcp
