/*
 * Reads a server's JSON into settings, checks them for the chosen transport and produces the
 * config that is stored and used. An entry passes through the settings parser and the validator,
 * after which its stored summary replaces the one derived from the private part. The validator
 * takes the private part separately, so the same checks serve new settings and an already opened
 * part. Writing puts out the public members, the argument count and the env and header names, and
 * leaves argument texts and private values out.
 */
#include "mcp/config/server_config.h"

#include "common/text/text.h"
#include "common/url/url.h"
#include "mcp/config/mcp_text.h"

#include <algorithm>
#include <array>
#include <utility>

namespace brackmoor::mcp {

using common::CoreError;
using common::Result;

namespace {

constexpr std::size_t kMaxIdBytes = 80;
// A longer name is clipped to this many characters, while texts over the byte limits below are
// refused.
constexpr std::size_t kMaxNameCharacters = 120;
constexpr std::uint64_t kDefaultTimeoutMs = 30'000;
constexpr std::uint64_t kMinTimeoutMs = 250;
constexpr std::uint64_t kMaxTimeoutMs = 120'000;
constexpr std::size_t kMaxPathBytes = 4'096;
constexpr std::size_t kMaxArgs = 128;
constexpr std::size_t kMaxMapEntries = 64;
constexpr std::size_t kMaxAllowlist = 64;
constexpr std::size_t kMaxMapNameBytes = 128;
constexpr std::size_t kMaxMapValueBytes = 8'192;

// Together with ASCII letters and digits these are the characters HTTP allows in a header name.
constexpr std::string_view kHeaderTokenMarks = "!#$%&'*+-.^_`|~";
// These headers carry message framing, content negotiation and the MCP session, so a configured
// value would clash with the protocol's own. They are compared without regard to ASCII case.
constexpr std::array<std::string_view, 8> kReservedHeaders = {
    "host",   "content-length", "connection",     "transfer-encoding",
    "accept", "content-type",   "mcp-session-id", "mcp-protocol-version"};

// Explicit ranges do not depend on the locale and stay defined for negative char values, unlike
// the <cctype> functions.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A member of another type reads the same as a missing one, so a numeric "command" ends up as no
// command. The list and map readers below report an error instead.
std::optional<std::string> text_of(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

CoreError invalid_member(std::string_view field) {
  return CoreError::invalid("Invalid MCP " + std::string(field) + ".");
}

/// An array of texts; none when absent, an error for another type.
Result<std::optional<std::vector<std::string>>> texts_of(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  if (value == nullptr) return std::optional<std::vector<std::string>>();
  // A JSON null counts as present, so it is refused here and not read as missing.
  if (!value->is_array()) return std::unexpected(invalid_member(key));
  std::vector<std::string> texts;
  texts.reserve(value->get_array().size());
  for (const bj::value& item : value->get_array()) {
    if (!item.is_string()) return std::unexpected(invalid_member(key));
    texts.emplace_back(item.get_string());
  }
  return std::optional(std::move(texts));
}

// Three outcomes: a missing member succeeds with none, an empty object succeeds with an empty map,
// and any other type or a non-string value is an error.
Result<std::optional<NameValueMap>> map_of(const bj::object& object, std::string_view key) {
  const bj::value* value = object.if_contains(key);
  if (value == nullptr) return std::optional<NameValueMap>();
  if (!value->is_object()) return std::unexpected(invalid_member(key));
  NameValueMap map;
  for (const auto& member : value->get_object()) {
    if (!member.value().is_string()) return std::unexpected(invalid_member(key));
    map[std::string(member.key())] = std::string(member.value().get_string());
  }
  return std::optional(std::move(map));
}

bool is_valid_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  return std::ranges::all_of(id, [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '_'; });
}

// An empty name would pass, because all_of holds for an empty range; check_mcp_name_value_map
// refuses empty names before it calls this.
bool is_header_name(std::string_view name) {
  return std::ranges::all_of(name, [](char c) {
    return is_ascii_letter(c) || is_ascii_digit(c) || kHeaderTokenMarks.find(c) != std::string_view::npos;
  });
}

// The names keep the map's order, which matches_summary relies on when it compares them with an
// opened part.
std::vector<std::string> names_of(const NameValueMap& map) {
  std::vector<std::string> names;
  names.reserve(map.size());
  for (const auto& entry : map) names.push_back(entry.first);
  return names;
}

bj::array array_of(const std::vector<std::string>& texts) {
  bj::array array;
  array.reserve(texts.size());
  for (const auto& text : texts) array.emplace_back(text);
  return array;
}

// Returns the refusal text, or none when the settings are acceptable. The config is written only
// after the last check, so a refusal leaves it as it was.
std::optional<std::string> check_http(const McpServerSettings& settings, const PrivateConfig& private_config,
                                      McpServerConfig& config) {
  if (auto refused = check_mcp_name_value_map(private_config.headers, "headers", MapRules::Headers)) return refused;
  auto url = common::url::parse_url(settings.url.value_or(""));
  if (!url) return std::string(kInvalidEndpointText);
  // The URL is stored and written in the entry as plain text, so a user name, password, query or
  // fragment is refused. Private values belong in the headers, which are kept apart.
  if (!url->username.empty() || !url->password.empty() || url->query || url->fragment) {
    return std::string(kInsecureEndpointText);
  }
  const bool local = url->host && is_local_endpoint_host(*url->host);
  if (url->scheme != "https" && !(url->scheme == "http" && local)) return std::string(kInsecureEndpointText);
  // What is stored is the parser's normalised form, not the text as it was typed.
  config.url = url->href();
  config.header_keys = names_of(private_config.headers);
  return std::nullopt;
}

// Works like check_http: it returns a refusal or none, and fills the config at the end. The
// environment and argument values are checked here, but the config gets just their names and
// count.
std::optional<std::string> check_stdio(const McpServerSettings& settings, const PrivateConfig& private_config,
                                       McpServerConfig& config) {
  const std::string command = settings.command.value_or("");
  // A process is started with null-terminated strings, so a command with a zero byte inside would
  // be cut short there. The same holds for arguments, environment values and the working
  // directory.
  if (command.size() > kMaxPathBytes || common::text::is_blank(command) ||
      command.find('\0') != std::string::npos) {
    return std::string(kExecutableRequiredText);
  }
  if (private_config.args.size() > kMaxArgs ||
      std::ranges::any_of(private_config.args, [](const std::string& arg) { return arg.find('\0') != std::string::npos; })) {
    return std::string("MCP arguments must be an array of strings.");
  }
  // The limit applies to the encoded array, so quotes, commas and brackets count: "ab" and "c"
  // become ["ab","c"], 10 bytes rather than 3.
  if (auto too_large = check_mcp_json_size(bj::value(array_of(private_config.args)), kMcpArgumentsLimit, "MCP arguments")) {
    return too_large;
  }
  if (auto refused = check_mcp_name_value_map(private_config.env, "environment", MapRules::Environment)) return refused;
  std::vector<std::string> allowlist = settings.env_allowlist.value_or(std::vector<std::string>{});
  // The count is taken before repeats are dropped, so 65 entries are refused even if some are
  // equal.
  if (allowlist.size() > kMaxAllowlist || !std::ranges::all_of(allowlist, is_environment_name)) {
    return std::string("Environment allowlist must contain environment variable names.");
  }
  // std::unique removes neighbouring repeats only, so the list has to be sorted first: B, A, B
  // becomes A, B, B and then A, B.
  std::ranges::sort(allowlist);
  allowlist.erase(std::unique(allowlist.begin(), allowlist.end()), allowlist.end());
  if (settings.cwd && (settings.cwd->size() > kMaxPathBytes || settings.cwd->find('\0') != std::string::npos)) {
    return std::string("Invalid MCP working directory.");
  }
  config.command = command;
  config.cwd = settings.cwd;
  config.argument_count = private_config.args.size();
  config.env_keys = names_of(private_config.env);
  config.env_allowlist = std::move(allowlist);
  return std::nullopt;
}

}  // namespace

std::string_view transport_text(TransportKind kind) { return kind == TransportKind::Http ? "http" : "stdio"; }

// Accepts "_A1" and refuses "1A" and "A-B". The allowlist and the private env share this rule.
bool is_environment_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxMapNameBytes) return false;
  if (!is_ascii_letter(name.front()) && name.front() != '_') return false;
  return std::ranges::all_of(name, [](char c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '_'; });
}

bool is_local_endpoint_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  // The parser has written every IPv4 form in dotted decimal.
  if (!host.starts_with("127.")) return false;
  return std::ranges::all_of(host, [](char c) { return is_ascii_digit(c) || c == '.'; }) &&
         std::ranges::count(host, '.') == 3;
}

// Returns none when the whole map is acceptable and stops at the first bad entry. The label goes
// into the message, but the entry's name and value do not, so a refusal reveals nothing private.
std::optional<std::string> check_mcp_name_value_map(const NameValueMap& map, std::string_view label, MapRules rules) {
  if (map.size() > kMaxMapEntries) return std::string(label) + " must contain at most 64 name/value entries.";
  const std::string bad_entry = "Invalid " + std::string(label) + " entry.";
  for (const auto& [name, value] : map) {
    if (name.empty() || name.size() > kMaxMapNameBytes) return bad_entry;
    if (rules == MapRules::Environment ? !is_environment_name(name) : !is_header_name(name)) return bad_entry;
    // These are special property names in JavaScript. They consist of permitted characters and
    // would pass the name rules above, so they need a test of their own.
    if (name == "constructor" || name == "__proto__" || name == "prototype") return bad_entry;
    if (value.size() > kMaxMapValueBytes || value.find('\0') != std::string::npos) return bad_entry;
    if (rules == MapRules::Headers) {
      // A line break ends a header line in HTTP/1.1, so a value that contained one could add
      // further headers.
      if (value.find_first_of("\r\n") != std::string::npos) return std::string("Invalid or reserved MCP HTTP header.");
      const bool reserved = std::ranges::any_of(
          kReservedHeaders, [&](std::string_view reserved) { return common::text::ascii_iequals(name, reserved); });
      if (reserved) return std::string("Invalid or reserved MCP HTTP header.");
    }
  }
  return std::nullopt;
}

Result<McpServerSettings> parse_mcp_server_settings(const bj::object& object) {
  McpServerSettings settings;
  const std::optional<std::string> transport = text_of(object, "transport");
  // A missing transport compares unequal to each of these texts and ends in the error branch.
  if (transport == "stdio") {
    settings.transport = TransportKind::Stdio;
  } else if (transport == "http" || transport == "streamable-http") {
    settings.transport = TransportKind::Http;
  } else {
    return std::unexpected(CoreError::invalid("Choose stdio or Streamable HTTP transport."));
  }
  settings.id = text_of(object, "id");
  settings.name = text_of(object, "name");
  // An "enabled" that is not a boolean switches the server off; a missing one keeps the default of
  // the settings type.
  if (const bj::value* enabled = object.if_contains("enabled")) settings.enabled = enabled->is_bool() && enabled->get_bool();
  if (const bj::value* timeout = object.if_contains("timeoutMs")) {
    // Boost.JSON's parser stores an integer as int64 when it fits and as uint64 only above that,
    // so both kinds are read. A negative or fractional number leaves the timeout unset, and the
    // validator then uses 30,000 ms.
    if (timeout->is_uint64()) settings.timeout_ms = timeout->get_uint64();
    if (timeout->is_int64() && timeout->get_int64() >= 0) settings.timeout_ms = static_cast<std::uint64_t>(timeout->get_int64());
  }
  // Unlike "enabled", a value of another type is ignored here, and the validator then turns
  // redaction on.
  if (const bj::value* redact = object.if_contains("redactArguments"); redact != nullptr && redact->is_bool()) {
    settings.redact_arguments = redact->get_bool();
  }
  settings.command = text_of(object, "command");
  auto args = texts_of(object, "args");
  if (!args) return std::unexpected(std::move(args.error()));
  settings.args = std::move(*args);
  settings.cwd = text_of(object, "cwd");
  auto env = map_of(object, "env");
  if (!env) return std::unexpected(std::move(env.error()));
  settings.env = std::move(*env);
  auto allowlist = texts_of(object, "envAllowlist");
  if (!allowlist) return std::unexpected(std::move(allowlist.error()));
  settings.env_allowlist = std::move(*allowlist);
  settings.url = text_of(object, "url");
  auto headers = map_of(object, "headers");
  if (!headers) return std::unexpected(std::move(headers.error()));
  settings.headers = std::move(*headers);
  // A project scope without a "projectId" gives an empty ID, not none, so the server does not
  // silently become global. With any other scope the member is ignored.
  if (text_of(object, "scope") == "project") settings.project_id = text_of(object, "projectId").value_or("");
  return settings;
}

// The args, env and headers inside the settings are not looked at; the private part passed in is
// what gets checked and summarised. A caller holding an opened private part can therefore check it
// against settings that lack those members.
std::expected<McpServerConfig, std::string> validate_mcp_server_config(const McpServerSettings& settings,
                                                                       std::string_view id,
                                                                       const PrivateConfig& private_config,
                                                                       std::optional<std::string> project_id) {
  if (!is_valid_id(id)) return std::unexpected("MCP server ID must use letters, digits, hyphens or underscores.");
  McpServerConfig config;
  config.id = std::string(id);
  // A missing or empty name falls back to the ID, so the server has something to show.
  const bool named = settings.name && !settings.name->empty();
  config.name = clip_mcp_text(named ? *settings.name : config.id, kMaxNameCharacters);
  // A timeout of 100 becomes 250, one of 500,000 becomes 120,000, and a missing one 30,000; none
  // of them is refused.
  config.timeout_ms = std::clamp(settings.timeout_ms.value_or(kDefaultTimeoutMs), kMinTimeoutMs, kMaxTimeoutMs);
  config.redact_arguments = settings.redact_arguments.value_or(true);
  config.enabled = settings.enabled;
  config.project_id = std::move(project_id);
  config.transport = settings.transport;
  auto refused = settings.transport == TransportKind::Http ? check_http(settings, private_config, config)
                                                           : check_stdio(settings, private_config, config);
  if (refused) return std::unexpected(std::move(*refused));
  return config;
}

// Builds the private part from the settings themselves, with missing members as empty ones, and
// takes the project from there too.
std::expected<McpServerConfig, std::string> validate_mcp_server_settings(const McpServerSettings& settings,
                                                                         std::string_view id) {
  PrivateConfig private_config{.args = settings.args.value_or(std::vector<std::string>{}),
                               .env = settings.env.value_or(NameValueMap{}),
                               .headers = settings.headers.value_or(NameValueMap{})};
  return validate_mcp_server_config(settings, id, private_config, settings.project_id);
}

Result<McpServerConfig> parse_mcp_server_entry(const bj::value& entry) {
  static const bj::object kNoMembers;
  // Both branches are existing objects, so the reference binds without a copy. An entry that is
  // not an object has no members and is refused below for its missing ID.
  const bj::object& object = entry.is_object() ? entry.get_object() : kNoMembers;
  const std::optional<std::string> id = text_of(object, "id");
  if (!id) return std::unexpected(CoreError::invalid("Missing MCP server ID."));
  auto settings = parse_mcp_server_settings(object);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto config = validate_mcp_server_settings(*settings, *id);
  if (!config) return std::unexpected(CoreError::service(std::move(config.error())));
  config->encrypted_key = text_of(object, "encryptedKey");
  // The validator has just derived the count and names from the entry's own private members, which
  // a written entry does not have. The stored summary therefore replaces them, and this has to
  // come after validation.
  config->argument_count = 0;
  if (const bj::value* count = object.if_contains("argumentCount")) {
    if (count->is_uint64()) config->argument_count = count->get_uint64();
    if (count->is_int64() && count->get_int64() >= 0) config->argument_count = static_cast<std::uint64_t>(count->get_int64());
  }
  auto env_keys = texts_of(object, "envKeys");
  if (!env_keys) return std::unexpected(std::move(env_keys.error()));
  // The list keeps its stored order and is not sorted, which matters when matches_summary later
  // compares it with an opened part.
  config->env_keys = env_keys->value_or(std::vector<std::string>{});
  auto header_keys = texts_of(object, "headerKeys");
  if (!header_keys) return std::unexpected(std::move(header_keys.error()));
  config->header_keys = header_keys->value_or(std::vector<std::string>{});
  return std::move(*config);
}

// The counterpart of parse_mcp_server_entry. A private part with the arguments "-a" and "-b" and
// the variable KEY shows up as "argumentCount" 2 and "envKeys" ["KEY"].
bj::object write_mcp_server_entry(const McpServerConfig& config) {
  bj::object entry;
  entry["id"] = config.id;
  entry["name"] = config.name;
  entry["enabled"] = config.enabled;
  entry["transport"] = transport_text(config.transport);
  entry["timeoutMs"] = config.timeout_ms;
  entry["redactArguments"] = config.redact_arguments;
  entry["scope"] = config.project_id ? "project" : "global";
  // A global server gets an explicit null here, while the optional members at the end are left out
  // when unset.
  entry["projectId"] = config.project_id ? bj::value(*config.project_id) : bj::value(nullptr);
  entry["argumentCount"] = config.argument_count;
  entry["envKeys"] = array_of(config.env_keys);
  entry["envAllowlist"] = array_of(config.env_allowlist);
  entry["headerKeys"] = array_of(config.header_keys);
  if (config.command) entry["command"] = *config.command;
  if (config.cwd) entry["cwd"] = *config.cwd;
  if (config.url) entry["url"] = *config.url;
  // This is the sealed text from the secret store. Without it the entry still loads, with no key
  // to open.
  if (config.encrypted_key) entry["encryptedKey"] = *config.encrypted_key;
  return entry;
}

}  // namespace brackmoor::mcp
