/*
 * Holds a request's credentials in strings that wipe themselves, and builds the Authorization
 * value from them on demand. basic() and bearer() move their arguments into SecretCopy members,
 * and header_value() joins these into a new string, wiping its intermediate copies.
 */
#include "secret-https/rules/https_authorization.h"

#include "common/crypto/crypto.h"
#include "common/text/base64.h"

#include <utility>

namespace brackmoor::secret_https {

SecretCopy::SecretCopy(SecretCopy&& other) noexcept : text_(std::move(other.text_)) {
  // A short string is kept inside the object, so moving it copies the characters and may leave
  // them behind in the source.
  common::crypto::wipe_string(other.text_);
}

SecretCopy& SecretCopy::operator=(SecretCopy&& other) noexcept {
  if (this != &other) {
    // Wiped first, because the assignment may free the old buffer with the old secret still in it.
    common::crypto::wipe_string(text_);
    text_ = std::move(other.text_);
    common::crypto::wipe_string(other.text_);
  }
  return *this;
}

SecretCopy::~SecretCopy() { common::crypto::wipe_string(text_); }

HttpsAuthorization HttpsAuthorization::basic(std::string user_name, std::string password) {
  HttpsAuthorization authorization;
  authorization.kind_ = Kind::Basic;
  authorization.user_name_ = SecretCopy(std::move(user_name));
  authorization.secret_ = SecretCopy(std::move(password));
  return authorization;
}

HttpsAuthorization HttpsAuthorization::bearer(std::string token) {
  HttpsAuthorization authorization;
  authorization.kind_ = Kind::Bearer;
  authorization.secret_ = SecretCopy(std::move(token));
  return authorization;
}

std::optional<std::string> HttpsAuthorization::header_value() const {
  switch (kind_) {
    case Kind::None:
      return std::nullopt;
    case Kind::Basic: {
      std::string joined;
      // Reserving the full size keeps append() from reallocating, which would free a buffer with
      // part of the secret unwiped. For "ab" and "c" this is 4, and the value becomes "Basic
      // YWI6Yw==".
      joined.reserve(user_name_.view().size() + 1 + secret_.view().size());
      joined.append(user_name_.view()).append(":").append(secret_.view());
      std::string encoded = common::text::base64_encode(std::string_view(joined));
      common::crypto::wipe_string(joined);
      std::string value;
      value.reserve(6 + encoded.size());
      value.append("Basic ").append(encoded);
      common::crypto::wipe_string(encoded);
      return value;
    }
    case Kind::Bearer: {
      std::string value;
      value.reserve(7 + secret_.view().size());
      value.append("Bearer ").append(secret_.view());
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace brackmoor::secret_https
