// What leaves the vault towards the desktop or a model: every text under
// which an entry's password could appear (percent-encoded, Base64, JSON- and
// HTML-escaped, joined with the user name), their replacement by
// "[REDACTED]" in texts and JSON values, and the public views of a stored
// entry: the full view for the desktop and the seven-member summary.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <bitset>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::services {

namespace bj = boost::json;

inline constexpr std::string_view kRedactedMarker = "[REDACTED]";

/// The distinct forms of one entry's secret, longest (in bytes) first. They
/// are secrets themselves: wiped when the list goes.
class SecretForms {
 public:
  SecretForms() = default;
  explicit SecretForms(std::vector<std::string> forms);
  SecretForms(SecretForms&&) noexcept = default;
  SecretForms& operator=(SecretForms&&) noexcept = default;
  SecretForms(const SecretForms&) = delete;
  SecretForms& operator=(const SecretForms&) = delete;
  ~SecretForms();

  const std::vector<std::string>& list() const noexcept { return forms_; }
  bool empty() const noexcept { return forms_.empty(); }
  /// Whether any form occurs in `text`: one pass over some of its byte
  /// pairs, so that the many texts without a secret cost no search per form.
  bool occur_in(std::string_view text) const noexcept;

 private:
  std::vector<std::string> forms_;
  /// Every pair of adjacent bytes in the forms of two bytes or more.
  std::bitset<65536> leading_pairs_;
  /// How many positions of a text apart its pairs are looked up.
  std::size_t stride_ = 1;
  /// The forms of a single byte.
  std::bitset<256> single_bytes_;
  bool has_single_byte_ = false;
};

/// The forms of the entry's "password" and, with a user name, of
/// "user:password"; none without a password.
SecretForms secret_forms(const bj::value& entry);

/// Percent-encoding byte by byte: component mode keeps letters, digits and
/// -_.*!~'() and escapes a space as %20; form mode also escapes !~'() and
/// writes a space as "+".
std::string encode_secret_form(std::string_view text, bool form_mode);

/// `text` with every form, longest first, replaced by "[REDACTED]".
std::string redact_text(std::string_view text, const SecretForms& forms);

/// A new value: every string and member name redacted (a later member whose
/// redacted name collides replaces the earlier one's value in place), and a
/// number or boolean whose JSON text is a form replaced by "[REDACTED]".
bj::value redact_json(const bj::value& value, const SecretForms& forms);

/// redact_json with the forms of `entry`.
bj::value redact_with_entry(const bj::value& value, const bj::value& entry);

/// The full view (without "password", with "passwordConfigured") or the
/// summary view (id, tag, type, host, port, basePath, actions) of a stored
/// entry, redacted; a stored value that is not an object as it stands.
bj::value vault_entry_view(const bj::value& entry, bool summary);

/// The views of the entries whose "projectId" is `project_id`, in stored order.
bj::array list_entry_views(const bj::array& entries, std::string_view project_id, bool summary);

}  // namespace brackmoor::services
