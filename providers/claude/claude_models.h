// The models the installed Claude Code program offers, as it announces them
// in its answer to "initialize": checked, cleaned and de-duplicated.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "providers/catalog/model_capabilities.h"
#include "providers/native/provider_error.h"

#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::providers {

class ClaudeControlSession;

inline constexpr std::string_view kClaudeNoCatalogText =
    "Claude Code did not return its supported model catalog. Sign in with the installed CLI and try again.";
inline constexpr std::string_view kClaudeNoModelsText =
    "No models are available from this Claude Code installation. Complete its own sign-in flow and try again.";

/// The entries of the answer's "models" (at most the first 100 elements),
/// or one of the two texts above.
std::expected<std::vector<ClaudeModel>, std::string> build_claude_models(const boost::json::value& models,
                                                                         const std::optional<std::string>& cli_version);

/// "initialize" (30 s), then build_claude_models of its "models"; a
/// failure text becomes a sign-in failure.
common::async::Task<std::expected<std::vector<ClaudeModel>, ProviderError>> claude_model_list_request(
    ClaudeControlSession& session, const common::async::CancellationToken& token,
    const std::optional<std::string>& cli_version);

/// The program's models through a private control session.
common::async::Task<std::expected<std::vector<ClaudeModel>, ProviderError>> query_claude_models(
    std::optional<std::string> configured, common::async::CancellationToken token);

}  // namespace brackmoor::providers
