/*
 * Turns a JSON input, optionally laid over an existing entry, into one normalised connection
 * record. Both public entry points go through the same internal pass, which picks each member from
 * the input or the existing entry, checks it and stops at the first failure. The steps are ordered
 * by need: the type decides the accepted URL scheme, the default port and the authentication
 * choices, and the host text may supply the port and base path. One entry point discards the
 * resulting fields and reports just success or failure, the other adds identity, fingerprint and
 * time stamps to build the record. Two further functions remove stored entries from an array in
 * place. No state is kept between calls.
 */
#include "services/vault/vault_entry.h"

#include "common/json/json.h"
#include "common/text/ids.h"
#include "common/text/text.h"
#include "common/text/time.h"
#include "common/url/url.h"
#include "services/vault/secret_memory.h"

#include <algorithm>
#include <array>
#include <limits>

namespace brackmoor::services {

namespace {

namespace text = common::text;

// These limits count UTF-16 units, not bytes, so a character outside the Basic Multilingual Plane
// uses two. A length equal to the limit passes.
constexpr std::size_t kTypeMax = 10;
constexpr std::size_t kTagMax = 64;
constexpr std::size_t kHostMax = 2048;
constexpr std::size_t kBasePathMax = 2048;
constexpr std::size_t kUsernameMax = 512;
constexpr std::size_t kPasswordMax = 16'000;
constexpr std::size_t kActionsMax = 8'000;

// Matched exactly and in lower case: "HTTPS" is refused, not folded.
constexpr std::array<std::string_view, 4> kTypes = {"https", "ftps", "sftp", "ssh"};

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative and
// count as below 0x20.
bool is_control_byte(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

bool has_control(std::string_view value) {
  for (char c : value) {
    if (is_control_byte(c)) return true;
  }
  return false;
}

// Expects a type already found in kTypes; sftp, ssh and any other text share the final 22.
std::uint16_t default_port_of(std::string_view type) {
  if (type == "https") return 443;
  if (type == "ftps") return 21;
  return 22;
}

// The first character must be a letter or number; separators may follow it. "prod-1" passes,
// "-prod" does not. Empty text would pass, so the caller refuses that beforehand.
bool tag_allowed(std::string_view tag) {
  const std::u32string chars = text::decode_utf8(tag);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (text::is_letter_or_number(c)) continue;
    if (i > 0 && (c == U' ' || c == U'.' || c == U'_' || c == U'-')) continue;
    return false;
  }
  return true;
}

// The colon is let through for IPv6 text such as "::1". Square brackets are not, which is why
// entry_fields strips them from a URL's host before calling this.
bool host_allowed(std::string_view host) {
  if (host.find("..") != std::string_view::npos) return false;
  for (char32_t c : text::decode_utf8(host)) {
    if (text::is_letter_or_number(c)) continue;
    if (c == U'.' || c == U'_' || c == U':' || c == U'-') continue;
    // White space, "/", "@", "?", "#", "\" and everything else.
    return false;
  }
  return true;
}

/// The port value's number, or nothing when it is refused.
std::optional<std::uint16_t> port_number(const bj::value* value, std::uint16_t fallback) {
  if (value == nullptr || value->is_null()) return fallback;
  std::uint64_t number = 0;
  if (value->is_int64()) {
    if (value->get_int64() < 0) return std::nullopt;
    number = static_cast<std::uint64_t>(value->get_int64());
  } else if (value->is_uint64()) {
    number = value->get_uint64();
  } else if (value->is_string()) {
    std::string_view digits = value->get_string();
    // An empty string means "use the default", just like a missing or null value: "" gives 443 for
    // https.
    if (digits.empty()) return fallback;
    // One leading plus sign is dropped, so "+443" is read as 443.
    if (digits.front() == '+') digits.remove_prefix(1);
    const auto parsed = text::parse_u64(digits);
    if (!parsed) return std::nullopt;
    number = *parsed;
  } else {
    // Fractions, exponents, booleans, arrays and objects.
    return std::nullopt;
  }
  // The range is checked while the number is still 64 bits wide. Narrowed first, 65979 would wrap
  // to 443 and be accepted.
  if (number == 0 || number > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

/// The normalised base path, or nothing when it is refused.
std::optional<std::string> normalised_base_path(std::string_view path) {
  if (path.empty()) return std::string("/");
  if (path.front() != '/' || text::count_utf16_units(path) > kBasePathMax || has_control(path)) return std::nullopt;
  if (path.find_first_of("?#\\") != std::string_view::npos) return std::nullopt;
  std::string out;
  std::size_t start = 0;
  // Splits at slashes and rebuilds the path without empty and "." segments: "/a//./b/" yields "",
  // "a", "", ".", "b", "" and becomes "/a/b", with the final slash put back below. The bound is
  // inclusive so that the segment after a final slash is visited too; start then passes size() and
  // the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    // Compares whole segments, so "/a..b" is kept while "/a/../b" is refused outright instead of
    // being resolved.
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") {
      out += '/';
      out += segment;
    }
    start = end + 1;
  }
  // Paths such as "/" or "/./" leave nothing behind. Returning here keeps the next line from
  // having to restore a final slash on an empty result.
  if (out.empty()) return std::string("/");
  if (path.back() == '/') out += '/';
  return out;
}

}  // namespace

// Trimming comes before the checks, so a trailing newline is harmless while one inside the text is
// refused. A null pointer, a wrong JSON type and every failed check give the same sentence.
common::Result<std::string> required_vault_text(const bj::value* value, std::string_view label, std::size_t max) {
  if (value != nullptr && value->is_string()) {
    const std::string_view trimmed = text::trim(value->get_string());
    if (!trimmed.empty() && text::count_utf16_units(trimmed) <= max && !has_control(trimmed)) {
      return std::string(trimmed);
    }
  }
  return std::unexpected(common::CoreError::storage(std::string(label) + " must be nonempty text under " +
                                                    std::to_string(max) + " characters."));
}

std::string value_text(const bj::value* value, std::string_view fallback) {
  if (value == nullptr) return std::string(fallback);
  if (value->is_bool()) return value->get_bool() ? "true" : "false";
  if (value->is_number()) return common::json::to_string(*value);
  if (value->is_string()) return std::string(value->get_string());
  return std::string(fallback);
}

// Null in the input means "leave as it was", so it cannot clear a stored member; an empty string
// can, where the member allows one. The returned pointer aims into one of the two objects and
// lasts only as long as that object stays alive and unmodified.
const bj::value* input_or_existing(const bj::object& input, const bj::object* existing, std::string_view key) {
  if (const bj::value* given = input.if_contains(key); given && !given->is_null()) return given;
  return existing ? existing->if_contains(key) : nullptr;
}

bool is_string_equal(const bj::value* value, std::string_view text) {
  return value != nullptr && value->is_string() && value->get_string() == text;
}

// Text is compared exactly, so callers pass the host already lower-cased. A stored port that is
// missing or not an integer, such as "22" as a string, counts as changed.
bool endpoint_changed(const bj::object& existing, std::string_view host, std::uint16_t port, std::string_view type) {
  const bj::value* stored_port = existing.if_contains("port");
  bool same_port = false;
  if (stored_port && stored_port->is_int64()) {
    same_port = stored_port->get_int64() >= 0 && static_cast<std::uint64_t>(stored_port->get_int64()) == port;
  } else if (stored_port && stored_port->is_uint64()) {
    same_port = stored_port->get_uint64() == port;
  }
  return !(is_string_equal(existing.if_contains("host"), host) && same_port &&
           is_string_equal(existing.if_contains("type"), type));
}

std::string format_vault_time(std::int64_t unix_ms) {
  std::string formatted = text::format_rfc3339_ms(unix_ms);
  // Years past 9999 keep their digits without the sign of the extended form.
  if (!formatted.empty() && formatted.front() == '+') formatted.erase(0, 1);
  return formatted;
}

namespace {

/// What the steps make of the input over the existing entry, before the record is built.
struct EntryFields {
  std::string type;
  std::string tag;
  std::string host;
  std::uint16_t port = 0;
  std::string base_path;
  std::string username;
  // No copy is made, so the input and the existing entry must outlive these fields.
  std::string_view password;  ///< into the input or the existing entry
  std::string actions;
  std::string auth_type;
  // True when a stored host fingerprint must not be carried over, because the connection now
  // points elsewhere.
  bool reset_fingerprint = false;
};

// Members taken from the existing entry pass through the same checks as fresh input, so an edit
// that touches one member can still fail on another stored one. The first failing step decides the
// sentence the user sees.
common::Result<EntryFields> entry_fields(const bj::value& input_value, const bj::object* existing) {
  const bj::object* input_object = input_value.if_object();
  if (input_object == nullptr) return std::unexpected(common::CoreError::storage(std::string(kSupplyEntryText)));
  const bj::object& input = *input_object;
  const auto pick = [&](std::string_view key) { return input_or_existing(input, existing, key); };
  EntryFields fields;

  auto type = required_vault_text(pick("type"), "Connection type", kTypeMax);
  if (!type) return std::unexpected(std::move(type.error()));
  if (std::find(kTypes.begin(), kTypes.end(), *type) == kTypes.end()) {
    return std::unexpected(common::CoreError::storage(std::string(kChooseTypeText)));
  }
  fields.type = std::move(*type);

  auto tag = required_vault_text(pick("tag"), "Secret tag", kTagMax);
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (!tag_allowed(*tag)) return std::unexpected(common::CoreError::storage(std::string(kTagCharactersText)));
  fields.tag = std::move(*tag);

  auto host = required_vault_text(pick("host"), "Host", kHostMax);
  if (!host) return std::unexpected(std::move(host.error()));

  std::string base_path = value_text(pick("basePath"), "/");
  // The port as a JSON value, unconverted; the URL's explicit port may take its place.
  std::optional<bj::value> url_port;
  // May be redirected to url_port below, which is therefore declared outside the URL branch: it
  // has to live until port_number reads it.
  const bj::value* port_value = pick("port");

  if (host->find("://") != std::string::npos) {
    auto url = common::url::parse_url(*host);
    if (!url) return std::unexpected(common::CoreError::storage(std::string(kInvalidHostUrlText)));
    if (url->scheme != fields.type || !url->username.empty() || !url->password.empty() || url->query || url->fragment) {
      return std::unexpected(common::CoreError::storage(std::string(kMismatchedHostUrlText)));
    }
    // A member that is present, even as null, keeps the URL's from applying.
    if (!input.contains("basePath") && url->path != "/") base_path = url->path;
    // Looks at the input alone, so the URL's port beats a stored one: over an entry saved with
    // 443, a new host URL carrying 8443 gives 8443. If the URL has no port, the stored one stays.
    if (!input.contains("port") && url->port) {
      url_port.emplace(static_cast<std::int64_t>(*url->port));
      port_value = &*url_port;
    }
    if (!url->host || url->host->empty())
      return std::unexpected(common::CoreError::storage(std::string(kInvalidHostText)));
    std::string_view bare = *url->host;
    while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
    while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
    *host = std::string(bare);
  }

  // Applies to plain hosts and URL hosts alike; "example.com/v1" without a scheme fails here on
  // its slash.
  if (!host_allowed(*host)) return std::unexpected(common::CoreError::storage(std::string(kHostWithoutPathText)));
  // Lower-casing before endpoint_changed runs means that retyping "example.com" as "Example.COM"
  // does not reset the fingerprint.
  fields.host = lower_vault_text(*host);

  // Changing just the type keeps the stored port, as the default applies when no port is picked or
  // it is null or empty. Sending "" as the port asks for the new type's default.
  const auto port = port_number(port_value, default_port_of(fields.type));
  if (!port) return std::unexpected(common::CoreError::storage(std::string(kInvalidPortText)));
  fields.port = *port;

  auto normalised = normalised_base_path(base_path);
  if (!normalised) return std::unexpected(common::CoreError::storage(std::string(kInvalidBasePathText)));
  fields.base_path = std::move(*normalised);

  // Unlike type, tag and host, the username is not trimmed and may be empty.
  fields.username = value_text(pick("username"), "");
  if (text::count_utf16_units(fields.username) > kUsernameMax || has_control(fields.username)) {
    return std::unexpected(common::CoreError::storage(std::string(kInvalidUsernameText)));
  }

  // Checked on the input itself because input_or_existing skips null: a null password is refused
  // here instead of silently keeping the stored one. Leaving the member out keeps the stored
  // password, and an empty string clears it.
  const bj::value* given_password = input.if_contains("password");
  if (given_password && !given_password->is_string())
    return std::unexpected(common::CoreError::storage(std::string(kInvalidPasswordText)));
  const bj::value* password_value = pick("password");
  fields.password = password_value && password_value->is_string() ? std::string_view(password_value->get_string()) : "";
  // The explicit length 3 is needed to include the NUL, where a plain literal would end. Other
  // control characters, such as a tab, are accepted.
  if (text::count_utf16_units(fields.password) > kPasswordMax ||
      fields.password.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return std::unexpected(common::CoreError::storage(std::string(kInvalidPasswordText)));
  }

  // Free text that may span several lines; of the control characters NUL alone is refused.
  fields.actions = value_text(pick("actions"), "");
  if (text::count_utf16_units(fields.actions) > kActionsMax || fields.actions.find('\0') != std::string::npos) {
    return std::unexpected(common::CoreError::storage(std::string(kInvalidActionsText)));
  }

  // For the types other than https this value is fixed, whatever the input says.
  fields.auth_type = "password";
  if (fields.type == "https") {
    fields.auth_type = value_text(pick("authType"), fields.username.empty() ? "bearer" : "basic");
    if (fields.auth_type != "none" && fields.auth_type != "basic" && fields.auth_type != "bearer") {
      return std::unexpected(common::CoreError::storage(std::string(kInvalidAuthTypeText)));
    }
  }

  // Must come last, since it compares the final host, port and type with the stored ones. A new
  // entry has nothing to reset and gives false.
  fields.reset_fingerprint = existing && endpoint_changed(*existing, fields.host, fields.port, fields.type);
  return fields;
}

}  // namespace

std::string lower_vault_text(std::string_view value) {
  const bool ascii =
      std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // The default mapping of ASCII text is ASCII's own; ICU is asked only for the rest.
  return ascii ? text::ascii_lowered(value) : text::to_lower(value);
}

// Accepts exactly what validate_vault_entry accepts. Members the steps do not read, such as id,
// projectId and the time stamps, are not examined.
common::Status check_vault_entry(const bj::value& input, const bj::object* existing) {
  auto fields = entry_fields(input, existing);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return {};
}

// Members are added in the order of kVaultEntryMembers, which the JSON object preserves; a new
// member belongs at the same position in both.
common::Result<bj::object> validate_vault_entry(const bj::value& input, const bj::object* existing,
                                                std::string_view project_id, std::string_view now) {
  auto fields = entry_fields(input, existing);
  if (!fields) return std::unexpected(std::move(fields.error()));

  // The record holds the password: its storage is wiped when it goes.
  bj::object record(secret_storage());
  // Room for every member up front, so the object does not have to grow and move its contents
  // while being filled.
  record.reserve(std::size(kVaultEntryMembers));
  const bj::value* existing_id = existing ? existing->if_contains("id") : nullptr;
  // The stored id is copied as it is, whatever its JSON type, so remove_entries_with_id can still
  // match the old entry. An id in the input is ignored.
  if (existing_id) {
    record.emplace("id", *existing_id);
  } else {
    record.emplace("id", text::new_uuid_v4());
  }
  record.emplace("projectId", project_id);
  record.emplace("tag", fields->tag);
  record.emplace("type", fields->type);
  record.emplace("host", fields->host);
  record.emplace("port", static_cast<std::int64_t>(fields->port));
  record.emplace("basePath", fields->base_path);
  record.emplace("username", fields->username);
  record.emplace("password", fields->password);
  record.emplace("authType", fields->auth_type);
  record.emplace("actions", fields->actions);
  const bj::value* existing_fingerprint = existing ? existing->if_contains("hostFingerprint") : nullptr;
  // The fingerprint comes from the existing entry alone, never from the input, and is emptied once
  // host, port or type differ.
  if (!fields->reset_fingerprint && existing_fingerprint) {
    record.emplace("hostFingerprint", *existing_fingerprint);
  } else {
    record.emplace("hostFingerprint", "");
  }
  // The creation time survives edits, while updatedAt is set to `now` each time; on a new entry
  // the two are equal.
  const bj::value* existing_created = existing ? existing->if_contains("createdAt") : nullptr;
  if (existing_created) {
    record.emplace("createdAt", *existing_created);
  } else {
    record.emplace("createdAt", now);
  }
  record.emplace("updatedAt", now);
  return record;
}

// Ids are compared as JSON values, so the number 1 and the string "1" differ. If `entry` has no id
// or a null one, array elements without an id go too, including those that are not objects.
// `entry` must not be an element of `entries`, because erasing would invalidate the reference to
// its id.
void remove_entries_with_id(bj::array& entries, const bj::object& entry) {
  static const bj::value kNull;
  const bj::value* id = entry.if_contains("id");
  const bj::value& wanted = id ? *id : kNull;
  for (auto it = entries.begin(); it != entries.end();) {
    const bj::object* stored = it->if_object();
    const bj::value* stored_id = stored ? stored->if_contains("id") : nullptr;
    if ((stored_id ? *stored_id : kNull) == wanted) {
      // Erasing returns the position of the next element, so the iterator is advanced only when
      // nothing was removed.
      it = entries.erase(it);
    } else {
      ++it;
    }
  }
}

// Both members must match as strings, so the same id under another project stays, as do elements
// that are not objects. A result of 0 tells the caller that nothing matched.
std::size_t remove_project_entry(bj::array& entries, std::string_view project_id, std::string_view entry_id) {
  std::size_t removed = 0;
  for (auto it = entries.begin(); it != entries.end();) {
    const bj::object* stored = it->if_object();
    if (stored && is_string_equal(stored->if_contains("projectId"), project_id) &&
        is_string_equal(stored->if_contains("id"), entry_id)) {
      it = entries.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace brackmoor::services
