// The target watch: the task, started with the browser, that follows its
// targets. Popups opened by the controller's own pages are admitted to the
// owned targets while fewer than 12 are owned (the next registry refresh
// takes them in); any other popup, and an owned page that moves to an
// address no page may show, is closed; a destroyed target is let go. The
// title and address each target event tells are kept with the owned target.
#pragma once

#include "browser-controller/launch/owned_browser.h"
#include "browser-controller/launch/page_attachment.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"

#include <memory>

namespace brackmoor::browser {

/// The most targets the controller owns; a popup past them is closed.
inline constexpr std::size_t kOwnedTargetLimit = 12;
/// The most bytes of a title kept.
inline constexpr std::size_t kPageTitleBytes = 256;
/// The most bytes of an address kept.
inline constexpr std::size_t kPageUrlBytes = 2'048;

/// The task body. It first asks the browser for the target events
/// (Target.setDiscoverTargets); then each turn serves, in this priority, the
/// token (the task ends), a created target, a changed target, a destroyed
/// target; the end of any stream ends it.
common::async::Task<void> watch_targets(TargetEventStreams events, std::shared_ptr<SharedBrowser> browser,
                                        std::shared_ptr<KnownTargets> known_targets,
                                        common::async::CancellationToken token);

}  // namespace brackmoor::browser
