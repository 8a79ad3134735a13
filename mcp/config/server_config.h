// The records of one configured MCP server: the settings as the desktop
// sends them or a saved entry holds them, the resolved configuration the
// client works with, the saved entry's written form and the private part
// (arguments, environment values, headers) that is kept only sealed.
#pragma once

#include "common/errors/core_error.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::mcp {

namespace bj = boost::json;

/// How the client reaches a server.
enum class TransportKind : std::uint8_t { Stdio, Http };

/// "stdio" or "http".
std::string_view transport_text(TransportKind kind);

/// Names to values, ordered by the names' bytes.
using NameValueMap = std::map<std::string, std::string, std::less<>>;

/// The private part of one server: never written in plain form.
struct PrivateConfig {
  std::vector<std::string> args;
  NameValueMap env;
  NameValueMap headers;
  friend bool operator==(const PrivateConfig&, const PrivateConfig&) = default;
};

/// The members of one server as the desktop sends them or an entry holds them.
struct McpServerSettings {
  TransportKind transport = TransportKind::Stdio;
  std::optional<std::string> id;
  std::optional<std::string> name;
  bool enabled = false;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<bool> redact_arguments;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> cwd;
  std::optional<NameValueMap> env;
  std::optional<std::vector<std::string>> env_allowlist;
  std::optional<std::string> url;
  std::optional<NameValueMap> headers;
  /// Present for project scope ("" when the entry names no text project id).
  std::optional<std::string> project_id;
};

/// The resolved record of one server.
struct McpServerConfig {
  std::string id;
  std::string name;
  bool enabled = false;
  TransportKind transport = TransportKind::Stdio;
  std::uint64_t timeout_ms = 30'000;
  bool redact_arguments = true;
  std::optional<std::string> project_id;
  std::optional<std::string> command;
  std::optional<std::string> cwd;
  std::optional<std::string> url;
  std::uint64_t argument_count = 0;
  std::vector<std::string> env_keys;
  std::vector<std::string> env_allowlist;
  std::vector<std::string> header_keys;
  std::optional<std::string> encrypted_key;
  friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};

/// The texts several callers share.
inline constexpr std::string_view kCredentialsLockedText =
    "MCP credentials could not be unlocked. Re-enter them in Configuration.";
inline constexpr std::string_view kExecutableRequiredText = "A local MCP executable is required.";
inline constexpr std::string_view kInvalidEndpointText = "Enter a valid MCP endpoint URL.";
inline constexpr std::string_view kInsecureEndpointText =
    "MCP requires HTTPS, or HTTP on localhost. Put credentials in headers, not the URL.";

/// Reads the settings; the first member that fails decides the error (Invalid).
common::Result<McpServerSettings> parse_mcp_server_settings(const bj::object& object);

/// Resolves settings with an explicit private part and project.
std::expected<McpServerConfig, std::string> validate_mcp_server_config(const McpServerSettings& settings,
                                                                       std::string_view id,
                                                                       const PrivateConfig& private_config,
                                                                       std::optional<std::string> project_id);

/// Resolves settings with their own args, env and headers as private part.
std::expected<McpServerConfig, std::string> validate_mcp_server_settings(const McpServerSettings& settings,
                                                                         std::string_view id);

/// Reads one saved entry; validation failures are Service errors.
common::Result<McpServerConfig> parse_mcp_server_entry(const bj::value& entry);

/// The saved entry of a configuration.
bj::object write_mcp_server_entry(const McpServerConfig& config);

/// Which rules a name-to-value map follows.
enum class MapRules : std::uint8_t { Environment, Headers };

/// Checks an env or headers map; the label is "environment" or "headers".
std::optional<std::string> check_mcp_name_value_map(const NameValueMap& map, std::string_view label, MapRules rules);

/// An environment variable name: a letter or "_", then letters, digits and "_", 1 to 128 bytes.
bool is_environment_name(std::string_view name);

/// Whether the host of a parsed endpoint is this machine.
bool is_local_endpoint_host(std::string_view host);

}  // namespace brackmoor::mcp
