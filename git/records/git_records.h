// The Git settings as they are stored under the setting "git", the replies
// the desktop and the models receive, and the small text checks that guard
// values ending up in them. Unknown keys are kept and written back after the
// known ones, in the order they were read.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::git {

namespace bj = boost::json;

enum class ProviderKind { GitHub, GitLab, Bitbucket, Azure };

/// Every kind, in the order they are listed.
inline constexpr std::array<ProviderKind, 4> kProviderKinds = {ProviderKind::GitHub, ProviderKind::GitLab,
                                                              ProviderKind::Bitbucket, ProviderKind::Azure};

/// "github", "gitlab", "bitbucket", "azure".
std::string_view provider_kind_text(ProviderKind kind);
/// "GitHub", "GitLab", "Bitbucket", "Azure DevOps".
std::string_view provider_kind_name(ProviderKind kind);
/// The kind of an exact (lower-case) JSON text.
std::optional<ProviderKind> parse_provider_kind(std::string_view text);

struct GitIdentity {
  std::string name;
  std::string email;
  bool operator==(const GitIdentity&) const = default;
};

/// One linked hosting account.
struct ProviderConnection {
  std::string id;
  ProviderKind kind = ProviderKind::GitHub;
  std::string name;
  std::string email;
  std::string username;
  std::string organization;
  std::string workspace;
  std::string account;
  std::optional<std::string> verified_at;
  /// The protected token, Base64; never shown.
  std::optional<std::string> encrypted_key;
  bj::object extra;
  bool operator==(const ProviderConnection&) const = default;
};

struct GitSettings {
  bool enabled = false;
  std::vector<ProviderConnection> providers;
  GitIdentity identity;
  bj::object extra;
  bool operator==(const GitSettings&) const = default;
};

/// The reply of one Git action.
struct GitActionReply {
  std::string action;
  std::string output;
  std::string details;
};

/// The stored form: "enabled", "providers", "identity", then the kept keys.
bj::value serialize_git_settings(const GitSettings& settings);
/// Reads the stored form; the error names what was refused.
std::expected<GitSettings, std::string> deserialize_git_settings(const bj::value& value);

bj::object provider_connection_to_json(const ProviderConnection& connection);
bj::object git_identity_to_json(const GitIdentity& identity);
bj::object git_action_reply_to_json(const GitActionReply& reply);
/// {"repositories": the entries, "limit"}.
bj::object repository_list_to_json(bj::array repositories, std::uint64_t limit);
bj::object clone_reply_to_json(std::string_view path, std::string_view name, std::string_view provider_id);
/// The Git view: the stored flag and identity, the connections' views and
/// the four choices as their builders made them.
bj::object git_state_to_json(bool enabled, const GitIdentity& identity, bj::array provider_views,
                             std::string_view git_version, std::string_view key_storage, bj::array choices);

/// ASCII letters, digits, "-" and "_" only (true when empty).
bool is_slug_text(std::string_view text);
/// ASCII letters, digits, space, "_", "." and "-" only (true when empty).
bool is_folder_name_text(std::string_view text);
/// Any character with the Unicode White_Space property.
bool has_whitespace(std::string_view text);

}  // namespace brackmoor::git
