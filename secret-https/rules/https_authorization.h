// How a request presents the saved secret: not at all, as HTTP Basic
// authentication with the user name and password, or as a Bearer token.
// The copies held here are wiped when they go.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::secret_https {

/// A saved secret's copy, wiped over its whole capacity when it goes.
class SecretCopy {
 public:
  SecretCopy() = default;
  explicit SecretCopy(std::string text) noexcept : text_(std::move(text)) {}
  SecretCopy(SecretCopy&& other) noexcept;
  SecretCopy& operator=(SecretCopy&& other) noexcept;
  SecretCopy(const SecretCopy&) = delete;
  SecretCopy& operator=(const SecretCopy&) = delete;
  ~SecretCopy();

  std::string_view view() const noexcept { return text_; }

 private:
  std::string text_;
};

/// The authorization of an approved request.
class HttpsAuthorization {
 public:
  enum class Kind { None, Basic, Bearer };

  /// No authorization.
  HttpsAuthorization() = default;
  /// HTTP Basic with `user_name` and `password`.
  static HttpsAuthorization basic(std::string user_name, std::string password);
  /// A Bearer token.
  static HttpsAuthorization bearer(std::string token);

  Kind kind() const noexcept { return kind_; }
  /// The "Authorization" value ("Basic <base64 of user:password>" or
  /// "Bearer <token>"), none for Kind::None; the caller wipes it.
  std::optional<std::string> header_value() const;

 private:
  Kind kind_ = Kind::None;
  SecretCopy user_name_;
  /// The password, or the bearer token.
  SecretCopy secret_;
};

}  // namespace brackmoor::secret_https
