/*
 * Finds the spellings of an entry's password in texts and JSON values and replaces them before
 * anything is shown. secret_forms derives the spellings and sorts them longest first; the
 * SecretForms constructor indexes their byte pairs, and occur_in uses that index to dismiss most
 * texts quickly. redacted does the replacing for single texts, and redact_value applies it through
 * a JSON tree. vault_entry_view removes the password member and redacts what remains, since other
 * members may repeat the secret; list_entry_views does so for one project's entries.
 */
#include "services/vault/vault_redaction.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/text/base64.h"
#include "services/vault/secret_memory.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

namespace brackmoor::services {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Standard Base64 without its padding and with the two URL-safe letters: "a?>" gives "YT8+" and
// then "YT8-", while "ab" gives "YWI=" and then "YWI".
std::string url_safe_base64(std::string_view text) {
  std::string encoded = common::text::base64_encode(text);
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  for (char& c : encoded) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return encoded;
}

// The escaped text without its surrounding quotes, as it would stand inside a longer JSON string:
// a"b becomes a\"b. The quoted copy holds the secret too, so it is wiped.
std::string json_string_form(std::string_view text) {
  std::string quoted;
  common::json::write_string(quoted, text);
  std::string inner = quoted.substr(1, quoted.size() - 2);
  common::crypto::wipe_string(quoted);
  return inner;
}

std::string html_form(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string lowered_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

/// The first occurrence of `form` in `text` from `from`, or npos.
std::size_t find_form(std::string_view text, std::size_t from, std::string_view form) {
  // After a hit at the very end, `from` equals the text's size and the search stops. Testing this
  // first also keeps the subtraction from wrapping around.
  if (from >= text.size() || text.size() - from < form.size()) return std::string_view::npos;
  const void* hit = ::memmem(text.data() + from, text.size() - from, form.data(), form.size());
  if (hit == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

/// The text redacted, or nothing when no form occurs in it (most strings).
std::optional<std::string> redacted(std::string_view text, const SecretForms& forms) {
  // A text with no form in it stays as it is: a replacement only ever
  // follows an occurrence in the original.
  if (!forms.occur_in(text)) return std::nullopt;
  std::optional<std::string> current;
  // Each form is searched in the result of the longer ones before it. With user "bob" and password
  // "pw", "login bob:pw" becomes "login [REDACTED]"; taking "pw" first would leave "login
  // bob:[REDACTED]".
  for (const std::string& form : forms.list()) {
    const std::string_view source = current ? std::string_view(*current) : text;
    std::size_t hit = find_form(source, 0, form);
    if (hit == std::string_view::npos) continue;
    std::string next;
    next.reserve(source.size());
    std::size_t done = 0;
    while (hit != std::string_view::npos) {
      next.append(source.substr(done, hit - done));
      next.append(kRedactedMarker);
      // The search goes on behind the hit, so hits do not overlap: the form "aa" turns "aaa" into
      // "[REDACTED]a".
      done = hit + form.size();
      hit = find_form(source, done, form);
    }
    next.append(source.substr(done));
    // `source` may view the old `current`, so that is replaced only after the last read from
    // `source`.
    current = std::move(next);
  }
  return current;
}

// Equality, not occurrence: with the PIN 1234 the number 1234 is redacted, but 51234 stays.
bool is_form(std::string_view text, const SecretForms& forms) {
  return std::any_of(forms.list().begin(), forms.list().end(), [&](const std::string& form) { return form == text; });
}

bool scalar_is_form(const bj::value& value, const SecretForms& forms) {
  // A numeric PIN echoed as a number must not reach a model either.
  return is_form(common::json::to_string(value), forms);
}

/// Whether redaction would change anything in `value`.
bool holds_form(const bj::value& value, const SecretForms& forms) {
  switch (value.kind()) {
    case bj::kind::string:
      return forms.occur_in(value.get_string());
    case bj::kind::array:
      for (const bj::value& element : value.get_array()) {
        if (holds_form(element, forms)) return true;
      }
      return false;
    case bj::kind::object:
      for (const auto& member : value.get_object()) {
        if (forms.occur_in(member.key()) || holds_form(member.value(), forms)) return true;
      }
      return false;
    case bj::kind::null:
      return false;
    default:
      return scalar_is_form(value, forms);
  }
}

// holds_form must say true for whatever this function would change, because arrays and objects ask
// it first and leave an element as copied when it says false. A new case belongs in both.
bj::value redact_value(const bj::value& value, const SecretForms& forms) {
  switch (value.kind()) {
    case bj::kind::string: {
      auto changed = redacted(value.get_string(), forms);
      if (!changed) return value;
      return bj::value(std::move(*changed));
    }
    case bj::kind::array: {
      // Copied whole, then the elements that hold a form are redacted in place.
      const bj::array& source = value.get_array();
      bj::array out(source);
      for (std::size_t i = 0; i < source.size(); ++i) {
        if (holds_form(source[i], forms)) out[i] = redact_value(source[i], forms);
      }
      return out;
    }
    case bj::kind::object: {
      const bj::object& source = value.get_object();
      const bool names_hold_form =
          std::any_of(source.begin(), source.end(), [&](const auto& member) { return forms.occur_in(member.key()); });
      if (!names_hold_form) {
        // No name changes, so none can collide: copied whole, values redacted in place.
        bj::object out(source);
        // The copy keeps the member order, so both iterators stand on the same member throughout.
        auto at = out.begin();
        for (auto it = source.begin(); it != source.end(); ++it, ++at) {
          if (holds_form(it->value(), forms)) at->value() = redact_value(it->value(), forms);
        }
        return out;
      }
      bj::object out;
      out.reserve(source.size());
      for (const auto& member : source) {
        auto name = redacted(member.key(), forms);
        // operator[] keeps a colliding name's earlier place and takes the later value.
        out[name ? std::string_view(*name) : std::string_view(member.key())] = redact_value(member.value(), forms);
      }
      return out;
    }
    case bj::kind::null:
      return value;
    default:
      // The marker is a string, so a matching number or boolean changes its JSON type.
      if (scalar_is_form(value, forms)) return bj::value(kRedactedMarker);
      return value;
  }
}

}  // namespace

// Takes the list as given: it must be sorted longest first and hold no empty form, as secret_forms
// ensures. A length of 0 would make the stride wrap around.
SecretForms::SecretForms(std::vector<std::string> forms) : forms_(std::move(forms)) {
  std::size_t shortest = SIZE_MAX;
  for (const std::string& form : forms_) {
    if (form.size() == 1) {
      single_bytes_[static_cast<unsigned char>(form[0])] = true;
      has_single_byte_ = true;
      continue;
    }
    shortest = std::min(shortest, form.size());
    // All pairs are recorded, not just the first, because a lookup may land anywhere inside an
    // occurrence. If the shortest form has 5 bytes, the stride is 4: an occurrence at position 6
    // has pairs at 6, 7, 8 and 9, and the lookup at 8 meets it.
    for (std::size_t at = 0; at + 1 < form.size(); ++at) {
      leading_pairs_[static_cast<unsigned>(static_cast<unsigned char>(form[at])) << 8 |
                     static_cast<unsigned char>(form[at + 1])] = true;
    }
  }
  // Every occurrence of a form of m bytes holds m - 1 pair positions, so
  // looking at every (m - 1)th position of a text meets each one.
  stride_ = shortest == SIZE_MAX ? 1 : shortest - 1;
}

bool SecretForms::occur_in(std::string_view text) const noexcept {
  if (forms_.empty() || text.empty()) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  // A form of one byte has no pair, so the stride cannot find it and each byte of the text is
  // looked at.
  if (has_single_byte_) {
    for (std::size_t i = 0; i < size; ++i) {
      if (single_bytes_[bytes[i]]) return true;
    }
  }
  for (std::size_t p = 0; p + 1 < size; p += stride_) {
    const unsigned char a = bytes[p], b = bytes[p + 1];
    // A recorded pair is only a hint, as it may stand in the text by chance; the full comparison
    // below decides.
    if (!leading_pairs_[static_cast<unsigned>(a) << 8 | b]) continue;
    // The pair stands somewhere inside a form: each place it could start.
    for (const std::string& form : forms_) {
      if (form.size() < 2 || form.size() > size) continue;
      for (std::size_t at = 0; at + 1 < form.size() && at <= p; ++at) {
        if (static_cast<unsigned char>(form[at]) != a || static_cast<unsigned char>(form[at + 1]) != b) continue;
        // If "abcde" is a form and the pair "cd" is met at position 8, `at` is 2 and the form
        // would start at 6. The loop's `at <= p` keeps this from going below 0.
        const std::size_t start = p - at;
        if (start + form.size() <= size && std::memcmp(bytes + start, form.data(), form.size()) == 0) return true;
      }
    }
  }
  return false;
}

SecretForms::~SecretForms() {
  for (std::string& form : forms_) common::crypto::wipe_string(form);
}

// "a b!" becomes "a%20b!" in component mode and "a+b%21" in form mode.
std::string encode_secret_form(std::string_view text, bool form_mode) {
  std::string out;
  // A byte takes at most three characters, so the buffer does not grow and leave parts of a secret
  // in freed memory.
  out.reserve(text.size() * 3);
  for (char c : text) {
    // A plain char may be negative; the unsigned value keeps both hex digit indexes between 0 and
    // 15.
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '*';
    const bool component_only = c == '!' || c == '~' || c == '\'' || c == '(' || c == ')';
    if (plain || (component_only && !form_mode)) {
      out += c;
    } else if (c == ' ' && form_mode) {
      out += '+';
    } else {
      out += '%';
      out += kUpperHex[byte >> 4];
      out += kUpperHex[byte & 0xF];
    }
  }
  return out;
}

SecretForms secret_forms(const bj::value& entry) {
  const bj::object* object = entry.if_object();
  if (object == nullptr) return {};
  const bj::value* password_value = object->if_contains("password");
  if (password_value == nullptr || !password_value->is_string() || password_value->get_string().empty()) return {};
  const std::string_view password = password_value->get_string();

  std::vector<std::string> sources;
  sources.emplace_back(password);
  const bj::value* username = object->if_contains("username");
  if (username && username->is_string() && !username->get_string().empty()) {
    // The pair needs forms of its own, because Base64 of the whole need not contain Base64 of a
    // part: "bob:pw" is "Ym9iOnB3", but "pw" is "cHc=".
    std::string joined(username->get_string());
    joined += ':';
    joined += password;
    sources.push_back(std::move(joined));
  }

  std::vector<std::string> forms;
  for (const std::string& source : sources) {
    std::string component = encode_secret_form(source, false);
    forms.push_back(lowered_ascii(component));
    forms.push_back(std::move(component));
    forms.push_back(encode_secret_form(source, true));
    forms.push_back(common::text::base64_encode(source));
    forms.push_back(url_safe_base64(source));
    forms.push_back(json_string_form(source));
    forms.push_back(html_form(source));
    forms.push_back(source);
  }
  for (std::string& source : sources) common::crypto::wipe_string(source);

  // Ordering equal lengths by content puts duplicates side by side, as std::unique needs. The
  // password "abc1" without a user name gives eight forms, of which three remain: "YWJjMQ==",
  // "YWJjMQ" and "abc1".
  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  auto last = std::unique(forms.begin(), forms.end());
  // std::unique leaves strings behind the new end that may still hold secret text, so they are
  // wiped before erase frees them.
  for (auto it = last; it != forms.end(); ++it) common::crypto::wipe_string(*it);
  forms.erase(last, forms.end());
  std::erase_if(forms, [](const std::string& form) { return form.empty(); });
  return SecretForms(std::move(forms));
}

std::string redact_text(std::string_view text, const SecretForms& forms) {
  auto changed = redacted(text, forms);
  return changed ? std::move(*changed) : std::string(text);
}

bj::value redact_json(const bj::value& value, const SecretForms& forms) {
  if (forms.empty()) return value;
  return redact_value(value, forms);
}

bj::value redact_with_entry(const bj::value& value, const bj::value& entry) {
  return redact_json(value, secret_forms(entry));
}

bj::value vault_entry_view(const bj::value& entry, bool summary) {
  const bj::object* stored = entry.if_object();
  if (stored == nullptr) return entry;
  // The copy holds the password until it is removed: its storage is wiped.
  bj::object copy(*stored, secret_storage());
  copy.erase("password");
  // Taken from the stored entry, as the copy no longer has the password from which the forms are
  // made.
  const SecretForms forms = secret_forms(entry);
  bj::value redacted_copy = redact_json(bj::value(std::move(copy)), forms);
  bj::object& view = redacted_copy.as_object();
  if (summary) {
    bj::object brief;
    for (std::string_view key : {"id", "tag", "type", "host", "port", "basePath", "actions"}) {
      const bj::value* member = view.if_contains(key);
      // A missing member becomes null, so a summary has the same seven members for every entry.
      brief.emplace(key, member ? *member : bj::value(nullptr));
    }
    return brief;
  }
  const bj::value* password = stored->if_contains("password");
  const bool configured = password && password->is_string() && !password->get_string().empty();
  // Views go out in the default storage, apart from the wiped copies.
  bj::object out(std::move(view), bj::storage_ptr());
  // Added after the redaction, which would otherwise replace this boolean if the password were
  // "true".
  out["passwordConfigured"] = configured;
  return out;
}

bj::array list_entry_views(const bj::array& entries, std::string_view project_id, bool summary) {
  bj::array views;
  // Entries that are not objects, or whose "projectId" is missing or not a string, are passed over
  // without an error.
  for (const bj::value& entry : entries) {
    const bj::object* object = entry.if_object();
    if (object == nullptr) continue;
    const bj::value* owner = object->if_contains("projectId");
    if (owner && owner->is_string() && owner->get_string() == project_id)
      views.push_back(vault_entry_view(entry, summary));
  }
  return views;
}

}  // namespace brackmoor::services
