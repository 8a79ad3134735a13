#include "engine/native_helpers/legacy_key.h"

#include "common/json/json.h"
#include "common/os/files.h"
#include "common/text/base64.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace brackmoor::engine::native_helpers_unit {

namespace legacy_key_steps {

using common::CoreError;
namespace bj = boost::json;

constexpr std::string_view kProtectionPrefix = "DPAPI";

/// The protected blob of "Local State", without its "DPAPI" prefix.
common::Result<std::vector<std::uint8_t>> read_protected_blob(const std::filesystem::path& profile) {
  // O_NOFOLLOW, then the opened file's own type and size: a link, a folder
  // or a FIFO is refused without ever blocking, and what is read is what
  // was checked.
  auto bytes = common::os::read_bounded_file(profile / "Local State", kLocalStateLimit);
  if (!bytes) {
    switch (bytes.error().kind) {
      case common::os::BoundedReadFailure::NotRegular:
      case common::os::BoundedReadFailure::TooLarge:
        return std::unexpected(CoreError::invalid(kInvalidLegacyMetadataText));
      case common::os::BoundedReadFailure::Changed:
        return std::unexpected(CoreError::storage("file changed while being read"));
      case common::os::BoundedReadFailure::Io:
        // No "Local State" is what every profile here has: no legacy key
        // exists, and the values it protected are kept.
        if (bytes.error().io == std::errc::no_such_file_or_directory) {
          return std::unexpected(CoreError::service(kUnlockOriginalKeyringText));
        }
        return std::unexpected(CoreError::storage(common::os::describe_error(bytes.error().io)));
    }
  }
  auto state = common::json::parse(*bytes);
  if (!state) return std::unexpected(CoreError::storage(state.error().display()));
  std::string_view encrypted;
  if (const bj::object* root = state->if_object()) {
    if (const bj::value* os_crypt = root->if_contains("os_crypt")) {
      encrypted = common::json::text_member(*os_crypt, "encrypted_key");
    }
  }
  auto decoded = common::text::base64_decode(encrypted);
  if (!decoded || decoded->size() < kProtectionPrefix.size() ||
      !std::equal(kProtectionPrefix.begin(), kProtectionPrefix.end(), decoded->begin())) {
    return std::unexpected(CoreError::invalid(kLegacyKeyNotFoundText));
  }
  decoded->erase(decoded->begin(), decoded->begin() + static_cast<std::ptrdiff_t>(kProtectionPrefix.size()));
  return std::move(*decoded);
}

/// Copies the reply's "key" text (missing or not a string: empty) into
/// `copy`, then wipes the reply's own string in place.
void take_key_text(bj::value& reply, WipedHelperText& copy) {
  bj::object* object = reply.if_object();
  bj::value* key = object != nullptr ? object->if_contains("key") : nullptr;
  if (key == nullptr || !key->is_string()) return;
  bj::string& text = key->get_string();
  copy.text.assign(text.data(), text.size());
  common::crypto::wipe_bytes(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.capacity()));
}

}  // namespace legacy_key_steps

common::async::Task<common::Result<common::crypto::SecretBytes>> read_legacy_key(NativeHelpersHandle helpers) {
  namespace steps = legacy_key_steps;
  using common::CoreError;
  auto blob = steps::read_protected_blob(helpers->profile());
  if (!blob) co_return std::unexpected(std::move(blob.error()));
  boost::json::object request;
  request["data"] = common::text::base64_encode(*blob);
  // Nothing cancels this scope: only the time limit or abandoning the call ends the helper.
  auto reply = co_await run_native_helper(helpers, HelperMode::LegacyKey, boost::json::value(std::move(request)),
                                          core::new_cancel_scope());
  if (!reply) co_return std::unexpected(CoreError::service(kUnlockOriginalKeyringText));
  WipedHelperText key_text;
  steps::take_key_text(*reply, key_text);
  auto key = common::text::base64_decode(key_text.text);
  if (!key) co_return std::unexpected(CoreError::invalid(kInvalidProtectedKeyText));
  if (key->empty()) co_return std::unexpected(CoreError::invalid(kLegacyKeyUnavailableText));
  co_return common::crypto::SecretBytes(std::move(*key));
}

services::LegacyKeySource legacy_key_source(NativeHelpersHandle helpers) {
  return [helpers = std::move(helpers)]() { return read_legacy_key(helpers); };
}

}  // namespace brackmoor::engine::native_helpers_unit
