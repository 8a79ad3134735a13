// A model provider connection and the models it offers.
#pragma once

#include "app-core/records/model_info.h"
#include "common/json/record_reader.h"
#include "common/text/provider_protocol.h"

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

/// The provider families a "kind" text names.
enum class ProviderKind {
  OpenAi,       ///< "openai"
  Anthropic,    ///< "anthropic"
  Grok,         ///< "grok"
  OpenRouter,   ///< "openrouter"
  OllamaCloud,  ///< "ollama-cloud"
  Codex,        ///< "codex"
  ClaudeCode,   ///< "claude-code"
  Devin,        ///< "devin"
  Ollama,       ///< "ollama"
  LmStudio,     ///< "lmstudio"
  LlamaCpp,     ///< "llamacpp"
  Vllm,         ///< "vllm"
  Compatible,   ///< "compatible"
  Zeredazad,    ///< "zeredazad"
  Other,        ///< any other text
};

// The ways of reaching a model a "protocol" text names, and what the protocol
// alone decides, are common's (common/text/provider_protocol.h).
using common::text::provider_protocol_name;
using common::text::provider_protocol_named;
using common::text::ProviderProtocol;
using common::text::runs_provider_program;

/// The kind a text names, compared byte for byte; Other for any other text.
ProviderKind provider_kind_named(std::string_view text);
/// The text of a kind; empty for Other.
std::string_view provider_kind_name(ProviderKind kind);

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

  // The texts stay what is stored and sent; the kind and protocol are read
  // from them on each question, so a text set anywhere is never out of step.
  ProviderKind known_kind() const { return provider_kind_named(kind); }
  ProviderProtocol known_protocol() const { return provider_protocol_named(protocol); }
};

/// Whether a turn on the model may be offered tools: the model takes tool
/// calls, or its provider is one whose rounds can carry them through the
/// local tool-decision protocol (kind "zeredazad", protocol "ollama").
bool may_offer_tools(const Provider& provider, const ModelInfo& model);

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
