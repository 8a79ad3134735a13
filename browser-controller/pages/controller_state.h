// The controller's page registry under its state lock: the names the page
// operations use for the launch's page state, and the small helpers every
// operation shares (the selected entry, the references made stale, the
// stored live-view size).
#pragma once

#include "browser-controller/devtools/devtools_session.h"
#include "browser-controller/launch/background_tasks.h"
#include "browser-controller/launch/browser_controller.h"
#include "browser-controller/launch/browser_controller_error.h"
#include "browser-controller/launch/entry_store.h"
#include "browser-controller/launch/owned_browser.h"
#include "browser-controller/launch/page_state.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::browser {

/// The page registry behind the controller's state lock.
using ControllerState = PageState;
/// One owned page of the registry.
using PageEntry = PageRecord;
/// The state lock held.
using ControllerStateGuard = PageStateGuard;
/// The targets the controller opened or admitted and still owns.
using OwnedTargets = KnownTargets;
/// The controller's page tasks: their token and their handles.
using ControllerTaskList = BackgroundTasks;

/// The most pages the registry holds.
inline constexpr std::size_t kOwnedPageLimit = 12;
/// The largest live-view width or height, in CSS pixels.
inline constexpr std::uint32_t kMaxViewportSide = 8'192;

/// A fresh entry for `page`: a new page id, its target id, no references,
/// revisions 0, no unfinished navigation.
PageEntry build_page_entry(const DevToolsSession& page);

/// Raises the entry's observation revision by 1 and empties its reference
/// set: every reference and revision handed out before is stale.
void invalidate_page_references(PageEntry& entry);

/// invalidate_page_references for every entry.
void invalidate_all_references(ControllerState& state);

/// The entry whose page id is `selected` (exact bytes, first match), or
/// Operation "no selected page is available".
std::expected<PageEntry*, BrowserControllerError> selected_page_entry(ControllerState& state);

/// The entry with `page_id` (exact bytes, first match), or none.
PageEntry* find_page_entry(ControllerState& state, std::string_view page_id);

/// Waits for the state lock, the token examined first: its guard, or
/// Cancelled when the token fires first (even when the lock is free).
common::async::Task<std::expected<ControllerStateGuard, BrowserControllerError>> lock_controller_state(
    BrowserController& controller, common::async::CancellationToken token);

/// Whether the controller owns `target_id` (under the owned targets' lock).
common::async::Task<bool> is_owned_target(OwnedTargets& owned, std::string target_id);
/// Enters `target_id` into the owned targets.
common::async::Task<void> add_owned_target(OwnedTargets& owned, std::string target_id);
/// Takes `target_id` and what is kept of it out of the owned targets.
common::async::Task<void> remove_owned_target(OwnedTargets& owned, std::string target_id);

/// The controller's own token: every page's token is a child of it, and it
/// is cancelled when the controller is shut down or dropped.
common::async::CancellationToken controller_cancellation(const BrowserController& controller);

/// A token for one operation's steps: cancelled as soon as `token` or the
/// controller's own cancellation fires (`token` alone once the controller
/// was released).
common::async::CancellationToken operation_cancellation(const BrowserController& controller,
                                                        const common::async::CancellationToken& token);

/// Sends Emulation.setDeviceMetricsOverride with the stored size,
/// deviceScaleFactor 1 and mobile false to `page`, raced against `token`;
/// without a stored size it sends nothing and succeeds.
common::async::Task<std::expected<void, BrowserControllerError>> apply_stored_viewport(
    std::optional<PageViewport> viewport, DevToolsSession page, common::async::CancellationToken token);

/// Stores the live view's size (each side 1 to 8,192, else Operation
/// "viewport size is out of range", before any lock) and applies it to every
/// page of the registry in order, under the state lock; the first failure
/// ends the walk and is returned, the stored size staying.
common::async::Task<std::expected<void, BrowserControllerError>> set_page_viewport(
    BrowserController& controller, std::uint32_t width, std::uint32_t height, common::async::CancellationToken token);

}  // namespace brackmoor::browser
