/*
 * Looks the key up by its two attributes and makes a new one only when the lookup succeeds without
 * a match. The lookup and the store are libsecret's synchronous calls, so the calling thread
 * blocks until the service has replied. Raw bytes and rejected text are wiped on the way out; a
 * returned key is the caller's to wipe.
 */
#include "shell/startup/vault_key.h"

#include <libsecret/secret.h>

#include <array>
#include <cstdint>
#include <string>

#include "common/crypto/crypto.h"
#include "common/text/base64.h"
#include "common/text/text.h"

namespace brackmoor::shell {

namespace vault_key_detail {

constexpr const char* kKeyLabel = "Wrenhollow vault key";

// Matches items of any schema that carry the two attributes.
const SecretSchema* key_schema() {
  // Static, because callers keep using the returned pointer after this function ends. The entry
  // with the null name ends the attribute list.
  static const SecretSchema schema = {
      "org.wrenhollow.VaultKey",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::optional<std::string> create_key() {
  std::array<std::uint8_t, 32> bytes{};
  common::crypto::random_bytes(bytes);
  // The 32 bytes give 44 characters, which pass the UTF-8 check when the key is read back.
  std::string key = common::text::base64_encode(bytes);
  common::crypto::wipe_bytes(bytes);
  GError* error = nullptr;
  const std::string service(kVaultKeyService);
  const std::string account(kVaultKeyAccount);
  const gboolean stored = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, kKeyLabel, key.c_str(),
                                                     nullptr, &error, "service", service.c_str(), "account",
                                                     account.c_str(), nullptr);
  if (error != nullptr) g_error_free(error);
  if (!stored) {
    common::crypto::wipe_string(key);
    return std::nullopt;
  }
  return key;
}

}  // namespace vault_key_detail

std::optional<std::string> read_vault_key() {
  using namespace vault_key_detail;
  GError* error = nullptr;
  const std::string service(kVaultKeyService);
  const std::string account(kVaultKeyAccount);
  // The binary lookup hands the stored bytes over as they are, so a secret
  // that is not text is seen as such and left alone.
  SecretValue* value = secret_password_lookup_binary_sync(key_schema(), nullptr, &error, "service", service.c_str(),
                                                          "account", account.c_str(), nullptr);
  // Tested before the null value: with an error, null does not mean that no item exists, and
  // creating a key then could replace one already stored.
  if (error != nullptr) {
    g_error_free(error);
    if (value != nullptr) secret_value_unref(value);
    return std::nullopt;
  }
  if (value == nullptr) return create_key();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  std::optional<std::string> key;
  if (bytes != nullptr) {
    std::string text(bytes, length);
    if (common::text::is_valid_utf8(text))
      key = std::move(text);
    else
      common::crypto::wipe_string(text);
  }
  // The text was copied out above, so the value can be released before the return.
  secret_value_unref(value);
  return key;
}

}  // namespace brackmoor::shell
