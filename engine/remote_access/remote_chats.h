// How the remote access service reaches the core for a remote request, and
// the chats as a remote client sees them: the summary with its live status
// (running, waiting for approval) over the stored one, clipped to what the
// API's records hold, and as the JSON value a journalled receipt keeps.
#pragma once

#include "app-core/core/app_core.h"
#include "app-core/core/remote_views.h"
#include "remote/backend/backend.h"
#include "remote/wire/records.h"

#include <boost/json/value.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

namespace brackmoor::engine::remote_access_unit {

/// The most bytes of a title and of a message's content in the API's records.
inline constexpr std::size_t kRemoteTitleBytes = 160;
inline constexpr std::size_t kRemoteContentBytes = 49'152;

/// The core and the app lock as remote operations open them.
struct RemoteCoreAccess {
  std::shared_ptr<core::CoreHandleCell> core_cell;
  /// Whether the app lock is engaged; none: never locked.
  std::function<bool()> app_locked;

  bool locked() const { return app_locked && app_locked(); }
  /// The live core: forbidden while the app is locked, backend unavailable
  /// while the core is closing or gone.
  std::expected<std::shared_ptr<core::AppCore>, remote::BackendErrorKind> open() const;
};

/// The core's summary with the chat's live status (a running turn, then a
/// pending approval, which wins) and its title cut to kRemoteTitleBytes at
/// a character boundary. Reads the run state: call it without the core lock.
remote::ChatSummary live_chat_summary(core::AppCore& core, core::RemoteChatSummary summary);

/// The text cut to at most `max_bytes` at a character boundary.
std::string clip_bytes(std::string text, std::size_t max_bytes);

/// {"id", "project_id", "title", "status", "revision"}, revision null when none.
boost::json::value summary_value(const remote::ChatSummary& summary);

/// One chat the principal may see, with its live status: forbidden while
/// locked, backend unavailable without a core, not found otherwise.
std::expected<remote::ChatSummary, remote::BackendErrorKind> lookup_remote_chat(const RemoteCoreAccess& access,
                                                                                const remote::Principal& principal,
                                                                                std::string_view chat_id);

}  // namespace brackmoor::engine::remote_access_unit
