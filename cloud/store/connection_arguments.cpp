#include "cloud/store/connection_arguments.h"

#include "cloud/records/content_checks.h"
#include "common/crypto/crypto.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <cstdint>
#include <utility>

namespace brackmoor::cloud {

std::optional<std::string> json_field_text(const boost::json::value& arguments, std::string_view key) {
  const boost::json::object* object = arguments.if_object();
  if (object == nullptr) return std::nullopt;
  return json_field_text(*object, key);
}

std::optional<std::string> json_field_text(const boost::json::object& arguments, std::string_view key) {
  const boost::json::value* member = arguments.if_contains(key);
  if (member == nullptr) return std::nullopt;
  // Made in place: a moved short string would leave a credential's bytes behind.
  if (const boost::json::string* text = member->if_string()) {
    return std::optional<std::string>(std::in_place, text->data(), text->size());
  }
  if (const std::int64_t* number = member->if_int64(); number != nullptr && *number >= 0) {
    return std::to_string(*number);
  }
  if (const std::uint64_t* number = member->if_uint64()) return std::to_string(*number);
  return std::nullopt;
}

std::expected<std::string, CloudError> read_credential_argument(const boost::json::value& arguments,
                                                                std::string_view key,
                                                                std::optional<std::string_view> fallback) {
  static const boost::json::object none;
  const boost::json::object* object = arguments.if_object();
  return read_credential_argument(object != nullptr ? *object : none, key, fallback);
}

std::expected<std::string, CloudError> read_credential_argument(const boost::json::object& arguments,
                                                                std::string_view key,
                                                                std::optional<std::string_view> fallback) {
  // The answer is built in place and the text's first home wiped, so no
  // copy of the credential outlives the call but the one handed back.
  std::expected<std::string, CloudError> credential(std::in_place);
  if (std::optional<std::string> given = json_field_text(arguments, key)) {
    credential->swap(*given);
    common::crypto::wipe_string(*given);
  } else if (fallback) {
    credential->assign(*fallback);
  }
  if (!is_bounded_line_text(*credential, kCloudCredentialLimit)) {
    common::crypto::wipe_string(*credential);
    credential = std::unexpected(CloudErrorKind::InvalidCredential);
  }
  return credential;
}

}  // namespace brackmoor::cloud
