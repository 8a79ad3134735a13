// Provider connections as the front end submits them: the fixed table of
// provider kinds, the reader that turns a submission into a checked
// `Provider`, and the checks that recognise the official OpenRouter
// connection.
#pragma once

#include "app-core/records/provider.h"
#include "app-core/records/workspace_state.h"
#include "common/errors/core_error.h"
#include "common/url/openrouter_base.h"

#include <boost/json/value.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::core {

namespace bj = boost::json;

/// One row of the provider kind table.
struct ProviderKindInfo {
  ProviderKind kind;
  std::string_view label;  ///< the default display name
  std::string_view mode;   ///< "cloud" or "local"
  ProviderProtocol protocol;
  std::string_view default_url;  ///< empty for the kinds run by a provider program
};

/// The public OpenRouter API base, the "openrouter" kind's default address;
/// the official connection is the one at the base in use
/// (common::url::openrouter_api_base).
inline constexpr std::string_view kOfficialOpenRouterBase = common::url::kDefaultOpenRouterApiBase;

inline constexpr std::string_view kUnknownProviderKindText = "Unknown provider type.";
inline constexpr std::string_view kRuntimeContextModeText = "Choose full model context or a custom working limit.";
inline constexpr std::string_view kRuntimeContextLimitText = "Local context must be 2048\u20131048576 tokens.";

inline constexpr std::int64_t kDefaultRuntimeContext = 32768;
inline constexpr std::int64_t kMinRuntimeContext = 2048;
inline constexpr std::int64_t kMaxRuntimeContext = 1048576;

/// The row of the kind `key` (exact comparison), or none.
std::optional<ProviderKindInfo> provider_kind_info(std::string_view key);

/// Turns a provider submission into a complete, checked provider: a stored
/// provider named by the submission's "id" is the starting point, else a new
/// one. The models are kept from the stored provider (a new one has none).
/// The workspace is only read; the caller holds the core lock.
common::Result<Provider> provider_from_json(const std::filesystem::path& data_dir, const WorkspaceState& workspace,
                                            const bj::value& submission);

/// The object's "runtimeContextMode" when it is a string; else "manual" when
/// its "runtimeContext" is a number other than 0 and 32768; else "model".
std::string effective_runtime_context_mode(const bj::value& object);

/// True for kind "openrouter", mode "cloud" and an address that is the
/// OpenRouter API base in use once trailing "/" are removed.
bool is_official_openrouter(const Provider& provider);

/// The owner of a provider's OpenRouter management key is this prefix
/// followed by the provider's id.
inline constexpr std::string_view kManagementKeyOwnerPrefix = "openrouter-management:";
/// The credential owner of the provider's OpenRouter management key.
std::string management_key_credential_name(std::string_view provider_id);

}  // namespace brackmoor::core
