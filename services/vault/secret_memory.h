// Memory for the vault's plaintext: JSON trees that hold saved passwords
// take their storage from a resource that zeroes every block before it is
// released, so the decrypted entries and every copy made from them are wiped
// over their whole capacity on every path, errors and exceptions included.
#pragma once

#include <boost/json/storage_ptr.hpp>

#include <cstddef>
#include <string>

namespace brackmoor::services {

/// The shared zeroing resource (it lives as long as the program).
boost::json::storage_ptr secret_storage() noexcept;

/// A text buffer that holds plaintext: wiped over its whole capacity when
/// it goes, as the owner of a decrypted document or its written form.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) noexcept : text_(std::move(text)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();

  std::string& text() noexcept { return text_; }
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

}  // namespace brackmoor::services
