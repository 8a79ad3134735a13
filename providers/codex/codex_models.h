// The models a Codex app server offers, asked page by page through
// "model/list" and returned as the server sent them.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "providers/native/provider_error.h"

#include <boost/json/array.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

namespace brackmoor::providers {

class CodexSession;

inline constexpr std::string_view kCodexModelListUnterminatedText = "Codex model list did not terminate.";
inline constexpr std::size_t kCodexModelPageLimit = 1'000;

/// Every entry of every page's "data", in order, following "nextCursor"
/// while it is a non-empty text, at most 1,000 requests. Nothing when
/// `cancel` fired first (it is looked at first on every wake; a pending
/// request is abandoned); else the entries or the failure.
common::async::Task<std::optional<std::expected<boost::json::array, ProviderError>>> list_codex_models(
    common::async::CancellationToken cancel, std::shared_ptr<CodexSession> session);

}  // namespace brackmoor::providers
