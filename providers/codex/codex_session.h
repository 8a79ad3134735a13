// Bringing up one Codex app server for one use: the private home, the
// program started, the connection wired and the "initialize" handshake done.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "providers/codex/codex_connection.h"
#include "providers/codex/codex_options.h"
#include "providers/native/provider_error.h"

#include <boost/json/value.hpp>

#include <expected>
#include <memory>
#include <string_view>

namespace brackmoor::providers {

/// The "initialize" params: clientInfo {name "brackmoor_live", title
/// "Wrenhollow", version `client_version`}, capabilities {experimentalApi true}.
boost::json::value codex_initialize_params(std::string_view client_version);

/// Opens a session: the launch (codex_launch.h), the reader, "initialize"
/// raced against `cancel` (looked at first; kind 8 common::async::kStoppedByYouReason)
/// and bounded by the request time, then the "initialized" notification.
/// A failed handshake closes the session before its error is returned; the
/// caller closes a session it got with close_codex_app_server.
common::async::Task<std::expected<std::shared_ptr<CodexSession>, ProviderError>> open_codex_app_server(
    CodexServerOptions options, common::async::CancellationToken cancel);

}  // namespace brackmoor::providers
