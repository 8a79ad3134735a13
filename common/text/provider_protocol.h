// The ways of reaching a model that a provider's "protocol" text names, and
// what the protocol alone decides: whether its rounds run a provider program
// and whether its accounts have an allowance that is read. The workspace's
// records, the provider clients, the usage ledger and the engine all ask here.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace brackmoor::common::text {

/// The ways of reaching a model a "protocol" text names.
enum class ProviderProtocol {
  Responses,     ///< "responses"
  Chat,          ///< "chat"
  Anthropic,     ///< "anthropic"
  Ollama,        ///< "ollama"
  Codex,         ///< "codex"
  ClaudeNative,  ///< "claude-native"
  DevinAcp,      ///< "devin-acp"
  Other,         ///< any other text
};

/// The protocols' texts in the order of the enumeration; Other has none.
inline constexpr std::array<std::string_view, 7> kProviderProtocolNames = {
    "responses", "chat", "anthropic", "ollama", "codex", "claude-native", "devin-acp"};
static_assert(kProviderProtocolNames.size() == static_cast<std::size_t>(ProviderProtocol::Other));

/// The protocol a text names, compared byte for byte; Other for any other text.
constexpr ProviderProtocol provider_protocol_named(std::string_view text) {
  std::size_t index = 0;
  while (index < kProviderProtocolNames.size() && kProviderProtocolNames[index] != text) ++index;
  return static_cast<ProviderProtocol>(index);
}

/// The text of a protocol; empty for Other.
constexpr std::string_view provider_protocol_name(ProviderProtocol protocol) {
  const auto index = static_cast<std::size_t>(protocol);
  return index < kProviderProtocolNames.size() ? kProviderProtocolNames[index] : std::string_view();
}

/// Whether rounds on the protocol run a provider program (Claude Code, Codex,
/// Devin) instead of an HTTP model API.
constexpr bool runs_provider_program(ProviderProtocol protocol) {
  return protocol == ProviderProtocol::ClaudeNative || protocol == ProviderProtocol::Codex ||
         protocol == ProviderProtocol::DevinAcp;
}

/// The same for a "protocol" text.
constexpr bool runs_provider_program(std::string_view protocol) {
  return runs_provider_program(provider_protocol_named(protocol));
}

/// Whether the protocol's accounts have an allowance that the app reads and
/// waits for (Claude Code and Codex).
constexpr bool has_account_allowance(ProviderProtocol protocol) {
  return protocol == ProviderProtocol::ClaudeNative || protocol == ProviderProtocol::Codex;
}

/// The same for a "protocol" text.
constexpr bool has_account_allowance(std::string_view protocol) {
  return has_account_allowance(provider_protocol_named(protocol));
}

}  // namespace brackmoor::common::text
