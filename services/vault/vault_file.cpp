/*
 * Turns the vault file into checked entries and back again. open_secrets_vault checks the wrapper
 * and keeps its Base64 text in the guarded state; decrypt_vault decodes, opens and checks that
 * text on each call, so no decrypted copy stays in the vault object. store_vault_file seals a
 * whole entry array and updates the text once the file is replaced. A change is therefore decrypt,
 * edit and store under one hold of the mutex, which neither function takes itself. The two probes
 * look at an envelope's first bytes and need no key.
 */
#include "services/vault/vault_file.h"

#include "common/json/json.h"
#include "common/text/base64.h"
#include "services/storage/private_storage.h"
#include "services/vault/secret_memory.h"
#include "services/vault/vault_entry.h"

#include <cstdint>
#include <utility>

namespace brackmoor::services {

namespace {

constexpr std::size_t kStoredIdMax = 200;
constexpr std::size_t kStoredHostMax = 2048;

// The number must be held as an integer: a missing member, the text "1" or a 1 held as a double is
// refused.
bool is_schema_one(const bj::value* value) {
  if (value == nullptr) return false;
  if (value->is_int64()) return value->get_int64() == 1;
  if (value->is_uint64()) return value->get_uint64() == 1;
  return false;
}

/// The wrapper's "encrypted" text when the wrapper is sound.
std::optional<std::string> wrapper_text(const bj::value& wrapper) {
  const bj::object* object = wrapper.if_object();
  if (object == nullptr || !is_schema_one(object->if_contains("schema"))) return std::nullopt;
  const bj::value* encrypted = object->if_contains("encrypted");
  if (encrypted == nullptr || !encrypted->is_string()) return std::nullopt;
  // Decoded only to prove that it can be: the vault state holds the Base64 text, so the bytes are
  // dropped. probe_vault_legacy_form relies on this check when it uses its own decoding untested.
  if (!common::text::base64_decode(encrypted->get_string())) return std::nullopt;
  return std::string(encrypted->get_string());
}

/// Whether one stored entry passes the reader's checks.
bool stored_entry_sound(const bj::value& value) {
  const bj::object* entry = value.if_object();
  if (entry == nullptr) return false;
  for (std::string_view key : {"id", "projectId", "tag", "host", "type"}) {
    if (!required_vault_text(entry->if_contains(key), key, key == "host" ? kStoredHostMax : kStoredIdMax)) return false;
  }
  const bj::value* password = entry->if_contains("password");
  if (password == nullptr || !password->is_string()) return false;
  return check_vault_entry(bj::object(), entry).has_value();
}

}  // namespace

SecretsVault::SecretsVault(std::filesystem::path path, std::optional<common::crypto::SecretBytes> legacy_key,
                           CredentialKeyHandle key, std::optional<std::string> text, TimeSource clock)
    : path_(std::move(path)),
      legacy_key_(std::move(legacy_key)),
      key_(std::move(key)),
      clock_(std::move(clock)),
      state_(VaultState{.text = std::move(text), .observed = {}}) {}

std::filesystem::path vault_file_path(const std::filesystem::path& data_dir) { return data_dir / kVaultFile; }

common::Result<SecretsVaultHandle> open_secrets_vault(const std::filesystem::path& data_dir, CredentialKeyHandle key,
                                                      std::optional<common::crypto::SecretBytes> legacy_key,
                                                      TimeSource clock) {
  std::filesystem::path path = vault_file_path(data_dir);
  auto bytes = read_private_file(path, kVaultFileLimit);
  if (!bytes) return std::unexpected(common::CoreError::storage(std::move(bytes.error())));
  std::optional<std::string> text;
  // A failed read has returned above; no file leaves the text empty and still opens a vault.
  if (*bytes) {
    auto wrapper = common::json::parse(**bytes);
    if (!wrapper) return std::unexpected(common::CoreError::storage(std::string(kVaultUnreadableText)));
    text = wrapper_text(*wrapper);
    if (!text) return std::unexpected(common::CoreError::storage(std::string(kInvalidVaultFormatText)));
  }
  // The key is copied into a buffer of its own length; the caller's goes.
  std::optional<common::crypto::SecretBytes> kept;
  if (legacy_key) kept.emplace(legacy_key->bytes());
  legacy_key.reset();
  return std::make_shared<SecretsVault>(std::move(path), std::move(kept), std::move(key), std::move(text),
                                        std::move(clock));
}

common::Result<bj::array> decrypt_vault(const SecretsVault& vault, const std::optional<std::string>& text) {
  // Tested before the missing text, so that an absent key is an error even without a vault file
  // and does not look like an empty vault.
  if (!vault.key().is_present())
    return std::unexpected(common::CoreError::storage(std::string(kVaultKeyringLockedText)));
  if (!text) return bj::array(secret_storage());
  auto envelope = common::text::base64_decode(*text);
  if (!envelope) return std::unexpected(common::CoreError::storage(std::string(kInvalidVaultTextText)));
  std::optional<std::span<const std::uint8_t>> legacy;
  if (vault.legacy_key()) legacy = vault.legacy_key()->bytes();
  auto opened = unprotect_value(vault.key(), *envelope, legacy);
  if (!opened) return std::unexpected(common::CoreError::storage(std::string(kVaultNotUnlockedText)));
  SecretText plaintext(std::move(*opened));

  common::json::ParseOptions options;
  options.storage = secret_storage();
  auto document = common::json::parse(plaintext.text(), options);
  if (!document) return std::unexpected(common::CoreError::storage(std::string(kInvalidVaultContentText)));
  bj::object* object = document->if_object();
  if (object == nullptr || !is_schema_one(object->if_contains("schema"))) {
    return std::unexpected(common::CoreError::storage(std::string(kInvalidVaultContentText)));
  }
  bj::value* entries = object->if_contains("entries");
  // Exactly 500 entries still pass. store_vault_file does not count, so whoever adds entries must
  // keep to this limit for the stored vault to be readable again.
  if (entries == nullptr || !entries->is_array() || entries->get_array().size() > kVaultEntryLimit) {
    return std::unexpected(common::CoreError::storage(std::string(kInvalidVaultContentText)));
  }
  // One bad entry fails the whole vault instead of being left out: storing a shortened list would
  // drop that entry from the file for good.
  for (const bj::value& entry : entries->get_array()) {
    if (!stored_entry_sound(entry))
      return std::unexpected(common::CoreError::storage(std::string(kInvalidVaultContentText)));
  }
  // Moving the array takes its storage along, so the entries stay in wiped memory after the parsed
  // document is gone.
  return std::move(entries->get_array());
}

common::Status store_vault_file(const SecretsVault& vault, std::optional<std::string>& text, const bj::array& entries) {
  if (!vault.key().is_present())
    return std::unexpected(common::CoreError::storage(std::string(kVaultKeyringLockedText)));
  SecretText document;
  {
    constexpr std::string_view kHead = "{\"schema\":1,\"entries\":[";
    // Fixed text, the closing "]}" and one comma per entry, which is one more than needed. Two
    // entries measuring 100 bytes each give 23 + 2 + 2 + 200 = 227 for a text of 226.
    std::size_t size = kHead.size() + 2 + entries.size();
    for (const bj::value& entry : entries) {
      const auto measured = common::json::measure(entry, SIZE_MAX);
      if (!measured) return std::unexpected(common::CoreError::storage(std::string(kInvalidVaultContentText)));
      size += *measured;
    }
    // Room for the whole text up front (and for the writer's look-ahead): a
    // buffer that grew would leave copies of the plaintext behind unwiped.
    document.text().reserve(size + 2 * 64 * 1024);
    common::json::TextSink sink(document.text());
    sink.put(kHead);
    bool first = true;
    for (const bj::value& entry : entries) {
      if (!first) sink.put(',');
      first = false;
      sink.put_value(entry);
    }
    sink.put("]}");
  }
  const auto& bytes = document.text();
  auto sealed =
      protect_value(vault.key(), std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!sealed) return std::unexpected(common::CoreError::storage(sealed.error().text()));
  std::string encoded = common::text::base64_encode(*sealed);

  // The compact wrapper, written as it stands: Base64 needs no escapes.
  constexpr std::string_view kWrapperHead = "{\"schema\":1,\"encrypted\":\"";
  std::string written;
  written.reserve(kWrapperHead.size() + encoded.size() + 2);
  written.append(kWrapperHead).append(encoded).append("\"}");
  // Checked before the file is touched, with the limit the reader uses, so a written vault can be
  // read back. The wrapper takes 27 bytes, which leaves 7,999,973 for the Base64 text, or about 6
  // million sealed bytes.
  if (written.size() > kVaultFileLimit)
    return std::unexpected(common::CoreError::storage(std::string(kVaultTooLargeText)));
  if (auto replaced = write_private_file(vault.path(), written); !replaced) {
    return std::unexpected(common::CoreError::storage(std::move(replaced.error())));
  }
  // Last on purpose: every earlier return leaves the text as it was, matching the file that was
  // not replaced.
  text = std::move(encoded);
  return {};
}

common::Result<bool> probe_vault_legacy_form(const std::filesystem::path& path) {
  auto bytes = read_private_file(path, kVaultFileLimit);
  if (!bytes) return std::unexpected(common::CoreError::storage(std::move(bytes.error())));
  if (!*bytes) return false;
  auto wrapper = common::json::parse(**bytes);
  if (!wrapper) return std::unexpected(common::CoreError::invalid(std::string(kVaultProbeUnreadableText)));
  const auto text = wrapper_text(*wrapper);
  if (!text) return std::unexpected(common::CoreError::invalid(std::string(kInvalidVaultProbeText)));
  const auto envelope = common::text::base64_decode(*text);
  // Legacy means that the magic is not in front. The length is compared first because std::equal
  // reads as many envelope bytes as the magic has; a shorter envelope counts as legacy.
  return envelope->size() < kEnvelopeMagic.size() ||
         !std::equal(kEnvelopeMagic.begin(), kEnvelopeMagic.end(), envelope->begin(),
                     [](char magic, std::uint8_t byte) { return static_cast<std::uint8_t>(magic) == byte; });
}

common::Result<bool> probe_envelope_file_legacy_form(const std::filesystem::path& path) {
  auto bytes = read_private_file(path, kEnvelopeFileLimit);
  if (!bytes) return std::unexpected(common::CoreError::storage(std::move(bytes.error())));
  if (!*bytes) return false;
  // Here the file's content is the envelope itself, without wrapper or Base64; content shorter
  // than the magic also counts as legacy.
  return !(*bytes)->starts_with(kEnvelopeMagic);
}

}  // namespace brackmoor::services
