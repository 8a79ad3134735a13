// A model provider connection and the models it offers.
#pragma once

#include "app-core/records/model_info.h"
#include "common/json/record_reader.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

namespace bj = boost::json;

/// The extra member that keeps a provider's protected API key.
inline constexpr std::string_view kEncryptedKeyField = "encryptedKey";
/// The extra member that keeps a provider's protected OpenRouter management key.
inline constexpr std::string_view kEncryptedManagementKeyField = "encryptedManagementKey";

struct Provider {
  std::string id;                 ///< "id"
  std::string kind;               ///< "kind": the provider family, such as "openrouter"
  std::string protocol;           ///< "protocol": such as "responses" or "claude-native"
  std::string mode;               ///< "mode": "local" or "cloud"
  std::string name;               ///< "name": display name, also the label of its errors
  std::string url;                ///< "url": the model endpoint
  std::string command;            ///< "command": the provider program's path, or empty
  std::vector<ModelInfo> models;  ///< "models": in stored order
  /// Members the record does not name (such as "encryptedKey", "codexHome"), in stored order.
  bj::object extra;
  friend bool operator==(const Provider&, const Provider&) = default;
};

/// "id", "kind", "protocol", "mode", "name", "url", "command", "models", then
/// the extra members.
bj::object provider_to_value(const Provider& provider);
/// The same members, into either form of record_fields.h.
template <class Fields>
void write_provider_fields(Fields& out, const Provider& provider);
/// Reads a provider; "id" is required.
common::json::RecordResult<Provider> provider_from_value(const bj::value& value,
                                                         const common::json::RecordPath& path = {});
common::json::RecordResult<Provider> provider_from_value(bj::value&& value, const common::json::RecordPath& path = {});

/// A complete copy: texts, models and extra members.
Provider clone_provider(const Provider& provider);
/// The first of the provider's models whose id equals `model_id` byte for
/// byte; null when none does.
const ModelInfo* find_provider_model(const Provider& provider, std::string_view model_id);
/// The stored protected key: the extra member "encryptedKey" when it is a text.
std::optional<std::string> encrypted_key_of(const Provider& provider);
/// The stored protected management key: the extra member
/// "encryptedManagementKey" when it is a text.
std::optional<std::string> encrypted_management_key_of(const Provider& provider);

}  // namespace brackmoor::core
