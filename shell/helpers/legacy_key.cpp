// The legacy key helper. The earlier version's key was protected by a
// Windows user's data protection, which has no counterpart here: after the
// request passes the same checks, unprotecting always fails, and every
// failure is the one fixed line.
#include <boost/json/value.hpp>

#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/text/base64.h"
#include "common/text/text.h"
#include "shell/helpers/helper_frame.h"

namespace brackmoor::shell {

namespace legacy_key_detail {

constexpr std::size_t kLegacyKeyRequestLimit = 64'000;
constexpr const char* kLegacyKeyUnavailableText = "The original protected credential key is unavailable.";

/// The protected blob named by the request; empty when it names none.
std::optional<std::vector<std::uint8_t>> protected_blob(std::string_view request) {
  if (!common::text::is_valid_utf8(request)) return std::nullopt;
  auto parsed = common::json::parse(request);
  if (!parsed) return std::nullopt;
  std::string_view text;
  if (const auto* object = parsed->if_object()) {
    if (const auto* data = object->if_contains("data"); data != nullptr && data->is_string()) {
      text = data->get_string();
    }
  }
  auto bytes = common::text::base64_decode(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace legacy_key_detail

int run_legacy_key_helper() {
  using namespace legacy_key_detail;
  auto request = read_stdin_prefix(kLegacyKeyRequestLimit);
  if (!request) return fail(kLegacyKeyUnavailableText);
  auto blob = protected_blob(*request);
  common::crypto::wipe_string(*request);
  if (blob) common::crypto::secure_zero(blob->data(), blob->size());
  // A well-formed blob too: no store here can unprotect it.
  return fail(kLegacyKeyUnavailableText);
}

}  // namespace brackmoor::shell
