/*
 * Turns a server's private part into JSON and back, and seals that JSON through the credential
 * service. Sealing writes the text, protects it and wipes it; opening reveals the text, reads it
 * and wipes it again. The reader accepts a config only when its three parts all have the right
 * shape. A caller can then compare the opened part with the public entry, which holds just a count
 * and names.
 */
#include "mcp/config/private_config.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"

#include <algorithm>
#include <array>
#include <ranges>
#include <utility>
#include <vector>

namespace brackmoor::mcp {

namespace {

// Sealing, opening and forgetting must build the same owner text from an id, or they would address
// different records.
constexpr std::string_view kOwnerPrefix = "mcp:";
// The number of names is also the length the array form must have.
constexpr std::array<std::string_view, 3> kPrivateMembers = {"args", "env", "headers"};

bj::object object_of(const NameValueMap& map) {
  bj::object object;
  object.reserve(map.size());
  for (const auto& [name, value] : map) object[name] = value;
  return object;
}

// One item of another type refuses the whole list. An empty array is a valid, empty list and
// differs from none.
std::optional<std::vector<std::string>> texts_in(const bj::value& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const bj::value& item : value.get_array()) {
    if (!item.is_string()) return std::nullopt;
    texts.emplace_back(item.get_string());
  }
  return texts;
}

std::optional<NameValueMap> map_in(const bj::value& value) {
  if (!value.is_object()) return std::nullopt;
  NameValueMap map;
  for (const auto& member : value.get_object()) {
    if (!member.value().is_string()) return std::nullopt;
    map[std::string(member.key())] = std::string(member.value().get_string());
  }
  return map;
}

std::optional<PrivateConfig> private_config_of(const bj::value& args, const bj::value& env, const bj::value& headers) {
  auto read_args = texts_in(args);
  auto read_env = map_in(env);
  auto read_headers = map_in(headers);
  // One unreadable part refuses all three, so a caller never gets a half-filled config.
  if (!read_args || !read_env || !read_headers) return std::nullopt;
  return PrivateConfig{std::move(*read_args), std::move(*read_env), std::move(*read_headers)};
}

class CredentialSecretStore final : public McpSecretStore {
 public:
  explicit CredentialSecretStore(services::CredentialAccessHandle credentials) : credentials_(std::move(credentials)) {}

  // The parameters are taken by value because a coroutine copies them into its frame; a reference
  // could dangle once the task is suspended.
  common::async::Task<std::expected<std::optional<std::string>, std::string>> seal(std::string id,
                                                                                 PrivateConfig config) override {
    std::string text = private_config_json(config);
    auto sealed = services::protect_credential(*credentials_, std::string(kOwnerPrefix) + id, text);
    // The plain text is wiped before the result is looked at, so the failure path clears it too.
    common::crypto::wipe_string(text);
    if (!sealed) co_return std::unexpected(sealed.error().display());
    co_return std::move(*sealed);
  }

  common::async::Task<std::expected<PrivateConfig, std::string>> open(
      std::string id, std::optional<std::string> encrypted_key) override {
    services::CredentialRecord record{.owner = std::string(kOwnerPrefix) + id, .encrypted_key = std::move(encrypted_key)};
    auto revealed = co_await services::reveal_credential(*credentials_, record);
    // Whatever the reveal error was, the caller gets this one fixed text.
    if (!revealed) co_return std::unexpected(std::string(kCredentialsLockedText));
    // Empty text is not JSON, so it has to be caught before the reader, which would refuse it. The
    // caller gets an empty config, and matches_summary tells whether that fits the entry.
    if (revealed->empty()) co_return PrivateConfig{};
    auto config = read_private_config(*revealed);
    // The parsed config holds its own strings, so the revealed text can go before the outcome is
    // checked.
    common::crypto::wipe_string(*revealed);
    if (!config) co_return std::unexpected(std::string("Invalid protected MCP configuration."));
    co_return std::move(*config);
  }

  common::async::Task<std::expected<void, std::string>> forget(std::string id,
                                                               std::optional<std::string> /*encrypted_key*/) override {
    services::forget_session_credential(*credentials_, std::string(kOwnerPrefix) + id);
    co_return std::expected<void, std::string>{};
  }

 private:
  services::CredentialAccessHandle credentials_;
};

}  // namespace

// Members are inserted in a fixed order, which the JSON object keeps. One argument "-v" and the
// variable A=1 give {"args":["-v"],"env":{"A":"1"},"headers":{}}.
std::string private_config_json(const PrivateConfig& config) {
  bj::object object;
  bj::array args;
  for (const auto& arg : config.args) args.emplace_back(arg);
  object["args"] = std::move(args);
  object["env"] = object_of(config.env);
  object["headers"] = object_of(config.headers);
  std::string text;
  text.reserve(128);
  common::json::write(text, bj::value(std::move(object)));
  return text;
}

std::optional<PrivateConfig> read_private_config(std::string_view text) {
  std::vector<common::json::DuplicateKey> repeated;
  // Repeated keys are collected rather than settled by the parser, so the loop below can decide
  // which of them matter.
  common::json::ParseOptions options{.duplicates = common::json::DuplicateKeys::Report, .found_duplicates = &repeated};
  auto parsed = common::json::parse(text, options);
  if (!parsed) return std::nullopt;
  // The array form goes by position: args, env, headers.
  if (parsed->is_array()) {
    const bj::array& fields = parsed->get_array();
    if (fields.size() != kPrivateMembers.size()) return std::nullopt;
    return private_config_of(fields[0], fields[1], fields[2]);
  }
  if (!parsed->is_object()) return std::nullopt;
  for (const auto& duplicate : repeated) {
    // An empty pointer is the top level of the document. A second "args" there makes the text
    // ambiguous and refuses it, while a name repeated inside env is passed over here.
    if (!duplicate.pointer.empty()) continue;
    for (std::string_view member : kPrivateMembers) {
      if (duplicate.key == member) return std::nullopt;
    }
  }
  const bj::object& object = parsed->get_object();
  const bj::value* args = object.if_contains("args");
  const bj::value* env = object.if_contains("env");
  const bj::value* headers = object.if_contains("headers");
  // An empty part must still be written as [] or {}; leaving the member out refuses the text.
  if (args == nullptr || env == nullptr || headers == nullptr) return std::nullopt;
  return private_config_of(*args, *env, *headers);
}

bool matches_summary(const PrivateConfig& opened, const McpServerConfig& config) {
  auto same_names = [](const NameValueMap& map, const std::vector<std::string>& names) {
    // Names are compared in sequence, so the entry's list must follow the map's order: keys A, B
    // match ["A","B"] but not ["B","A"]. Values are not compared.
    return std::ranges::equal(map | std::views::keys, names);
  };
  return opened.args.size() == config.argument_count && same_names(opened.env, config.env_keys) &&
         same_names(opened.headers, config.header_keys);
}

std::shared_ptr<McpSecretStore> new_credential_secret_store(services::CredentialAccessHandle credentials) {
  return std::make_shared<CredentialSecretStore>(std::move(credentials));
}

}  // namespace brackmoor::mcp
