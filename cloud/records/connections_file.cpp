#include "cloud/records/connections_file.h"

#include "cloud/records/links_file.h"
#include "common/json/json.h"
#include "services/vault/secret_memory.h"

#include <boost/json/array.hpp>

#include <utility>

namespace brackmoor::cloud {

namespace {

// Connections texts are parsed no deeper than this.
constexpr std::size_t kConnectionsMaxDepth = 128;
// What the writer may ask beyond the measured text: one string window and
// the few bytes around it.
constexpr std::size_t kConnectionsWriterLookAhead = 2 * 64 * 1024;

bool connections_protection_usable(const CredentialProtection& protection) {
  return protection.is_available() && protection.storage_label() != kBasicTextLabel;
}

std::span<const std::uint8_t> connections_text_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The connections of a decrypted text; any refusal is an unreadable file.
std::expected<std::vector<CloudConfig>, CloudError> connections_from_text(std::string_view text) {
  auto connections = parse_cloud_connections(text);
  if (!connections) return std::unexpected(CloudError(CloudErrorKind::ConnectionsUnreadable));
  return std::move(*connections);
}

// The compact text of `connections` into `out`, which holds room for all
// of it before the first byte is written: a buffer that grew would leave
// a copy of the secrets behind. False when it would pass the limit.
bool connections_text(const std::vector<CloudConfig>& connections, std::string& out) {
  const bj::storage_ptr storage = services::secret_storage();
  bj::value document(bj::array_kind, storage);
  bj::array& values = document.get_array();
  values.reserve(connections.size());
  for (const CloudConfig& config : connections) values.emplace_back(cloud_config_to_json(config, storage));
  const auto size = common::json::measure(document, kCloudRecordFileLimit);
  if (!size) return false;
  out.reserve(*size + kConnectionsWriterLookAhead);
  common::json::TextSink sink(out);
  sink.put_value(document);
  return true;
}

}  // namespace

std::expected<std::vector<CloudConfig>, common::json::RecordError> parse_cloud_connections(std::string_view text) {
  common::json::ParseOptions options;
  options.max_depth = kConnectionsMaxDepth;
  options.duplicates = common::json::DuplicateKeys::Reject;
  options.storage = services::secret_storage();
  auto parsed = common::json::parse(text, options);
  if (!parsed) return std::unexpected(common::json::RecordError{parsed.error().display()});
  const bj::array* values = parsed->if_array();
  if (values == nullptr) return std::unexpected(common::json::invalid_type(*parsed, "a sequence"));
  std::vector<CloudConfig> connections;
  connections.reserve(values->size());
  for (const bj::value& value : *values) {
    auto config = cloud_config_from_json(value);
    if (!config) return std::unexpected(std::move(config.error()));
    connections.push_back(std::move(*config));
  }
  return connections;
}

std::expected<std::vector<CloudConfig>, CloudError> connections_from_envelope(
    const CredentialProtection& protection, std::optional<std::span<const std::uint8_t>> stored) {
  if (!connections_protection_usable(protection)) return std::unexpected(CloudError(CloudErrorKind::KeyringLocked));
  if (!stored) return std::vector<CloudConfig>();
  const CloudError unreadable(CloudErrorKind::ConnectionsUnreadable);
  if (stored->size() > kCloudRecordFileLimit) return std::unexpected(unreadable);
  auto opened = protection.unprotect(*stored);
  // The protection's own reason (a lock, a wrong key) is not passed on.
  if (!opened) return std::unexpected(unreadable);
  const services::SecretText plaintext(std::move(*opened));
  // A short text leaves its bytes in the moved-from buffer.
  common::crypto::wipe_string(*opened);
  if (plaintext.text().size() > kCloudRecordFileLimit) return std::unexpected(unreadable);
  return connections_from_text(plaintext.text());
}

std::expected<std::vector<std::uint8_t>, CloudError> connections_to_envelope(
    const CredentialProtection& protection, const std::vector<CloudConfig>& connections) {
  if (!connections_protection_usable(protection)) return std::unexpected(CloudError(CloudErrorKind::KeyringLocked));
  const CloudError failed(CloudErrorKind::SecureStorageFailed);
  services::SecretText text;
  if (!connections_text(connections, text.text())) return std::unexpected(failed);
  auto sealed = protection.protect(connections_text_bytes(text.text()));
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (sealed->size() > kCloudRecordFileLimit) return std::unexpected(failed);
  return std::move(*sealed);
}

}  // namespace brackmoor::cloud
