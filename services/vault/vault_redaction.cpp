#include "services/vault/vault_redaction.h"

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/text/base64.h"
#include "services/vault/secret_memory.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace brackmoor::services {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

std::string url_safe_base64(std::string_view text) {
  std::string encoded = common::text::base64_encode(text);
  while (!encoded.empty() && encoded.back() == '=') encoded.pop_back();
  for (char& c : encoded) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return encoded;
}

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
  if (from >= text.size() || text.size() - from < form.size()) return std::string_view::npos;
  const void* hit = ::memmem(text.data() + from, text.size() - from, form.data(), form.size());
  if (hit == nullptr) return std::string_view::npos;
  return static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

/// The text redacted, or nothing when no form occurs in it (most strings).
std::optional<std::string> redacted(std::string_view text, const SecretForms& forms) {
  std::optional<std::string> current;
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
      done = hit + form.size();
      hit = find_form(source, done, form);
    }
    next.append(source.substr(done));
    current = std::move(next);
  }
  return current;
}

bool is_form(std::string_view text, const SecretForms& forms) {
  return std::any_of(forms.list().begin(), forms.list().end(), [&](const std::string& form) { return form == text; });
}

bj::value redact_value(const bj::value& value, const SecretForms& forms) {
  switch (value.kind()) {
    case bj::kind::string: {
      auto changed = redacted(value.get_string(), forms);
      if (!changed) return value;
      return bj::value(std::move(*changed));
    }
    case bj::kind::array: {
      bj::array out;
      out.reserve(value.get_array().size());
      for (const bj::value& element : value.get_array()) out.push_back(redact_value(element, forms));
      return out;
    }
    case bj::kind::object: {
      bj::object out;
      out.reserve(value.get_object().size());
      for (const auto& member : value.get_object()) {
        auto name = redacted(member.key(), forms);
        // operator[] keeps a colliding name's earlier place and takes the later value.
        out[name ? std::string_view(*name) : std::string_view(member.key())] = redact_value(member.value(), forms);
      }
      return out;
    }
    case bj::kind::bool_:
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_:
      // A numeric PIN echoed as a number must not reach a model either.
      if (is_form(common::json::to_string(value), forms)) return bj::value(kRedactedMarker);
      return value;
    case bj::kind::null:
      break;
  }
  return value;
}

}  // namespace

SecretForms::SecretForms(std::vector<std::string> forms) : forms_(std::move(forms)) {}

SecretForms::~SecretForms() {
  for (std::string& form : forms_) common::crypto::wipe_string(form);
}

std::string encode_secret_form(std::string_view text, bool form_mode) {
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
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

  std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  auto last = std::unique(forms.begin(), forms.end());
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
  const SecretForms forms = secret_forms(entry);
  bj::value redacted_copy = redact_json(bj::value(std::move(copy)), forms);
  bj::object& view = redacted_copy.as_object();
  if (summary) {
    bj::object brief;
    for (std::string_view key : {"id", "tag", "type", "host", "port", "basePath", "actions"}) {
      const bj::value* member = view.if_contains(key);
      brief.emplace(key, member ? *member : bj::value(nullptr));
    }
    return brief;
  }
  const bj::value* password = stored->if_contains("password");
  const bool configured = password && password->is_string() && !password->get_string().empty();
  // Views go out in the default storage, apart from the wiped copies.
  bj::object out(std::move(view), bj::storage_ptr());
  out["passwordConfigured"] = configured;
  return out;
}

bj::array list_entry_views(const bj::array& entries, std::string_view project_id, bool summary) {
  bj::array views;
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
