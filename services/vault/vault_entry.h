// One saved connection of the Secrets vault (an HTTPS service, an FTPS or
// SFTP server, an SSH host) and the one validator that turns what the desktop
// sends into a complete, normalised record. The validator is pure: it reads
// its inputs and returns the record or one sentence for the user (a storage
// error, as the vault's changes answer every failure), and no sentence ever
// holds an input value.
#pragma once

#include "common/errors/core_error.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::services {

namespace bj = boost::json;

/// The members of a stored entry, in their written order.
inline constexpr std::string_view kVaultEntryMembers[] = {"id",        "projectId", "tag",      "type",
                                                          "host",      "port",      "basePath", "username",
                                                          "password",  "authType",  "actions",  "hostFingerprint",
                                                          "createdAt", "updatedAt"};

inline constexpr std::string_view kSupplyEntryText = "Supply a secret entry.";
inline constexpr std::string_view kChooseTypeText = "Choose HTTPS, FTPS, SFTP, or SSH.";
inline constexpr std::string_view kTagCharactersText =
    "Tags may contain letters, numbers, spaces, dots, underscores, and hyphens.";
inline constexpr std::string_view kInvalidHostUrlText = "Enter a valid host or URL.";
inline constexpr std::string_view kMismatchedHostUrlText =
    "Use a matching host URL without credentials, query strings, or fragments.";
inline constexpr std::string_view kInvalidHostText = "Enter a valid host.";
inline constexpr std::string_view kHostWithoutPathText = "Enter a hostname or IP address without a path.";
inline constexpr std::string_view kInvalidPortText = "Port must be a whole number from 1 to 65535.";
inline constexpr std::string_view kInvalidBasePathText =
    "Remote base path must be absolute and cannot contain parent traversal, query strings, or control characters.";
inline constexpr std::string_view kInvalidUsernameText = "Username is invalid.";
inline constexpr std::string_view kInvalidPasswordText = "Password or API token is invalid or too long.";
inline constexpr std::string_view kInvalidActionsText = "Purpose and actions must be under 8,000 characters.";
inline constexpr std::string_view kInvalidAuthTypeText = "HTTPS authentication must be none, basic, or bearer.";

/// The value must be a JSON string whose text, trimmed of white space, is
/// non-empty, at most `max` UTF-16 units and free of control characters;
/// returns the trimmed text, else "{label} must be nonempty text under {max}
/// characters.".
common::Result<std::string> required_vault_text(const bj::value* value, std::string_view label, std::size_t max);

/// A boolean as "true"/"false", a number as its JSON text, a string as it
/// stands; anything else (or nothing) gives `fallback`.
std::string value_text(const bj::value* value, std::string_view fallback);

/// The input's member `key` unless it is missing or null, else the existing
/// entry's, else nothing.
const bj::value* input_or_existing(const bj::object& input, const bj::object* existing, std::string_view key);

/// False only when the existing entry's "host", "port" and "type" equal the
/// given ones (the port a non-negative integer).
bool endpoint_changed(const bj::object& existing, std::string_view host, std::uint16_t port, std::string_view type);

/// RFC 3339 UTC with milliseconds and "Z", a year of at least four digits.
std::string format_vault_time(std::int64_t unix_ms);

/// The new record of 14 members from the desktop's `input` over `existing`
/// (none for a new entry), owned by `project_id`, stamped `now`.
common::Result<bj::object> validate_vault_entry(const bj::value& input, const bj::object* existing,
                                                std::string_view project_id, std::string_view now);

/// The validator's steps without the record: the sentence of the first
/// failing step, if any (the vault file's reader checks stored entries so).
common::Status check_vault_entry(const bj::value& input, const bj::object* existing);

/// The Unicode default lower-case mapping of `value`.
std::string lower_vault_text(std::string_view value);

/// Removes every entry whose "id" equals `entry`'s as JSON values (a missing
/// one counts as null).
void remove_entries_with_id(bj::array& entries, const bj::object& entry);

/// Removes the entries of `project_id` whose "id" is the string `entry_id`;
/// the number removed.
std::size_t remove_project_entry(bj::array& entries, std::string_view project_id, std::string_view entry_id);

/// True when `value` is a JSON string equal to `text`.
bool is_string_equal(const bj::value* value, std::string_view text);

}  // namespace brackmoor::services
