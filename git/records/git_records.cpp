/*
 * Converts the Git settings, their provider connections and several replies to JSON, and reads
 * settings back. Reading goes from deserialize_git_settings down to read_connection and
 * read_identity, and the first refusal travels up as a message and discards the whole result.
 * Unknown members of the settings and of a connection are kept in `extra` and written out again,
 * so loading and saving does not lose them. Two character checks for names close the file.
 */
#include "git/records/git_records.h"

#include "common/text/text.h"

#include <utility>

namespace brackmoor::git {

namespace {

// Both tables are indexed by the numeric value of ProviderKind, and parse_provider_kind uses the
// same index into kProviderKinds. A new kind needs an entry at the same position in all three.
constexpr std::array<std::string_view, 4> kKindTexts = {"github", "gitlab", "bitbucket", "azure"};
constexpr std::array<std::string_view, 4> kKindNames = {"GitHub", "GitLab", "Bitbucket", "Azure DevOps"};

using Refusal = std::unexpected<std::string>;

std::expected<std::string, std::string> read_text(const bj::value& value, std::string_view key) {
  if (!value.is_string()) return Refusal("invalid type for `" + std::string(key) + "`, expected a string");
  return std::string(value.get_string());
}

std::expected<std::optional<std::string>, std::string> read_optional_text(const bj::value& value,
                                                                         std::string_view key) {
  // An explicit null reads as no value, the same result as leaving the member out.
  if (value.is_null()) return std::optional<std::string>();
  auto text = read_text(value, key);
  if (!text) return Refusal(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

std::expected<ProviderConnection, std::string> read_connection(const bj::value& value) {
  const bj::object* object = value.if_object();
  if (!object) return Refusal("invalid type for a connection, expected an object");
  ProviderConnection connection;
  // Flags record that a member was present, because an empty string is an accepted value and could
  // not be told from a missing one.
  bool has_id = false;
  bool has_kind = false;
  bool has_name = false;
  // Paired with kTextKeys by position: "organization" is index 2 in both. Reordering one list
  // alone would store texts in the wrong fields without any error.
  std::string* texts[] = {&connection.email, &connection.username, &connection.organization, &connection.workspace,
                          &connection.account};
  constexpr std::string_view kTextKeys[] = {"email", "username", "organization", "workspace", "account"};
  for (const auto& member : *object) {
    const std::string_view key = member.key();
    if (key == "id" || key == "name") {
      auto text = read_text(member.value(), key);
      if (!text) return Refusal(std::move(text.error()));
      (key == "id" ? connection.id : connection.name) = std::move(*text);
      (key == "id" ? has_id : has_name) = true;
      continue;
    }
    if (key == "kind") {
      // A kind that is not a string becomes nullopt and gets the same refusal as an unknown name.
      const auto kind = member.value().is_string() ? parse_provider_kind(member.value().get_string()) : std::nullopt;
      if (!kind) return Refusal("unknown connection kind");
      connection.kind = *kind;
      has_kind = true;
      continue;
    }
    if (key == "verifiedAt" || key == "encryptedKey") {
      auto text = read_optional_text(member.value(), key);
      if (!text) return Refusal(std::move(text.error()));
      (key == "verifiedAt" ? connection.verified_at : connection.encrypted_key) = std::move(*text);
      continue;
    }
    bool known = false;
    for (std::size_t i = 0; i < std::size(kTextKeys); ++i) {
      if (key != kTextKeys[i]) continue;
      auto text = read_text(member.value(), key);
      if (!text) return Refusal(std::move(text.error()));
      *texts[i] = std::move(*text);
      known = true;
    }
    if (!known) connection.extra[key] = member.value();
  }
  // Checked after the loop because members may come in any order. With several missing, the first
  // check decides the message, so an empty object reports `id`.
  if (!has_id) return Refusal("missing field `id`");
  if (!has_kind) return Refusal("missing field `kind`");
  if (!has_name) return Refusal("missing field `name`");
  return connection;
}

std::expected<GitIdentity, std::string> read_identity(const bj::value& value) {
  const bj::object* object = value.if_object();
  if (!object) return Refusal("invalid type for `identity`, expected an object");
  GitIdentity identity;
  // Both members are optional and keep their defaults when absent. Other members of the identity
  // are ignored, not collected as they are for a connection. The key is compared as a string_view
  // below because comparing two char pointers would compare addresses.
  for (const char* key : {"name", "email"}) {
    const bj::value* member = object->if_contains(key);
    if (!member) continue;
    auto text = read_text(*member, key);
    if (!text) return Refusal(std::move(text.error()));
    (std::string_view(key) == "name" ? identity.name : identity.email) = std::move(*text);
  }
  return identity;
}

// True if each character is an ASCII letter, a digit or one that `accept` allows. Explicit ranges
// keep the answer independent of the locale, and bytes of multi-byte characters fail unless
// accepted. Empty text passes, as there is nothing to refuse.
template <class Accept>
bool all_ascii_of(std::string_view text, Accept accept) {
  for (const char c : text) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && !accept(c)) return false;
  }
  return true;
}

}  // namespace

std::string_view provider_kind_text(ProviderKind kind) { return kKindTexts[static_cast<std::size_t>(kind)]; }

std::string_view provider_kind_name(ProviderKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

// The match is exact: "github" gives the first kind, while the display name "GitHub" gives
// nullopt.
std::optional<ProviderKind> parse_provider_kind(std::string_view text) {
  for (std::size_t i = 0; i < kKindTexts.size(); ++i) {
    if (kKindTexts[i] == text) return kProviderKinds[i];
  }
  return std::nullopt;
}

bj::object git_identity_to_json(const GitIdentity& identity) {
  bj::object out;
  out.emplace("name", identity.name);
  out.emplace("email", identity.email);
  return out;
}

bj::object provider_connection_to_json(const ProviderConnection& connection) {
  bj::object out;
  out.emplace("id", connection.id);
  out.emplace("kind", provider_kind_text(connection.kind));
  out.emplace("name", connection.name);
  out.emplace("email", connection.email);
  out.emplace("username", connection.username);
  out.emplace("organization", connection.organization);
  out.emplace("workspace", connection.workspace);
  out.emplace("account", connection.account);
  // An unset verifiedAt is written as null, whereas an unset encryptedKey is left out.
  // read_connection turns either form back into an empty optional.
  out.emplace("verifiedAt", connection.verified_at ? bj::value(*connection.verified_at) : bj::value(nullptr));
  if (connection.encrypted_key) out.emplace("encryptedKey", *connection.encrypted_key);
  // Assignment through [] replaces a member that already exists, so a known name in `extra` would
  // win over the field written above. read_connection puts only unknown names there, so a
  // connection it has read cannot collide.
  for (const auto& member : connection.extra) out[member.key()] = member.value();
  return out;
}

bj::value serialize_git_settings(const GitSettings& settings) {
  bj::object out;
  out.emplace("enabled", settings.enabled);
  bj::array providers;
  // The list keeps its order in both directions, since reading appends entry by entry.
  for (const auto& connection : settings.providers) providers.emplace_back(provider_connection_to_json(connection));
  out.emplace("providers", std::move(providers));
  out.emplace("identity", git_identity_to_json(settings.identity));
  for (const auto& member : settings.extra) out[member.key()] = member.value();
  return out;
}

// No member is required: an empty object gives default settings. One bad connection refuses
// everything, so a caller never receives a partly filled list.
std::expected<GitSettings, std::string> deserialize_git_settings(const bj::value& value) {
  const bj::object* object = value.if_object();
  if (!object) return Refusal("invalid type for the Git settings, expected an object");
  GitSettings settings;
  for (const auto& member : *object) {
    const std::string_view key = member.key();
    if (key == "enabled") {
      if (!member.value().is_bool()) return Refusal("invalid type for `enabled`, expected a boolean");
      settings.enabled = member.value().get_bool();
    } else if (key == "providers") {
      const bj::array* list = member.value().if_array();
      if (!list) return Refusal("invalid type for `providers`, expected a list");
      for (const auto& entry : *list) {
        auto connection = read_connection(entry);
        if (!connection) return Refusal(std::move(connection.error()));
        settings.providers.push_back(std::move(*connection));
      }
    } else if (key == "identity") {
      auto identity = read_identity(member.value());
      if (!identity) return Refusal(std::move(identity.error()));
      settings.identity = std::move(*identity);
    } else {
      // Written back at the top level by serialize_git_settings.
      settings.extra[key] = member.value();
    }
  }
  return settings;
}

bj::object git_action_reply_to_json(const GitActionReply& reply) {
  bj::object out;
  out.emplace("action", reply.action);
  out.emplace("output", reply.output);
  out.emplace("details", reply.details);
  return out;
}

bj::object repository_list_to_json(bj::array repositories, std::uint64_t limit) {
  // The 2 reserves room for two members; the object still starts empty.
  bj::object out(2);
  out.emplace("repositories", std::move(repositories));
  out.emplace("limit", limit);
  return out;
}

bj::object clone_reply_to_json(std::string_view path, std::string_view name, std::string_view provider_id) {
  bj::object out;
  out.emplace("path", path);
  out.emplace("name", name);
  out.emplace("gitProviderId", provider_id);
  return out;
}

// The provider views arrive ready-made, so the caller decides which fields of a connection appear
// in the state.
bj::object git_state_to_json(bool enabled, const GitIdentity& identity, bj::array provider_views,
                             std::string_view git_version, std::string_view key_storage, bj::array choices) {
  bj::object out;
  out.emplace("enabled", enabled);
  out.emplace("identity", git_identity_to_json(identity));
  out.emplace("providers", std::move(provider_views));
  out.emplace("gitVersion", git_version);
  out.emplace("keyStorage", key_storage);
  out.emplace("choices", std::move(choices));
  return out;
}

// "my_repo-1" passes and "a.b" does not. Empty text passes, so a caller that needs a name must
// test for that itself.
bool is_slug_text(std::string_view text) {
  return all_ascii_of(text, [](char c) { return c == '-' || c == '_'; });
}

// Judges single characters, not the name as a whole. Spaces and dots are allowed here, while a
// slash is refused.
bool is_folder_name_text(std::string_view text) {
  return all_ascii_of(text, [](char c) { return c == ' ' || c == '_' || c == '.' || c == '-'; });
}

bool has_whitespace(std::string_view text) { return common::text::contains_whitespace(text); }

}  // namespace brackmoor::git
