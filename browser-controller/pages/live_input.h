// The live view's own input to the selected page: the user's pointer
// moves, clicks and wheel turns, typed text and key chords, forwarded as
// DevTools input events under the state lock, so that they never interleave
// with a model's action or an observation. Every input but a pointer move
// uses up the page's element references.
#pragma once

#include "browser-controller/launch/browser_controller.h"
#include "browser-controller/launch/browser_controller_error.h"
#include "browser-controller/pages/key_chords.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"

#include <expected>

namespace brackmoor::browser {

/// Sends one live-view input to the selected page. Before any lock: a text
/// of 1 to 20,000 characters (else Operation "browser text input is empty
/// or too long"), a key's chord parsed (else "unsupported browser key").
/// Then, under the state lock and without refreshing the registry: the
/// selected entry (Operation "no selected page is available"), its
/// references made stale unless the input is a move, and the input's
/// events sent, points clamped into the stored live-view size (8,192 by
/// 8,192 before one is set): a move, a click (move, then one or two
/// press-release pairs), a wheel turn (distances clamped to ±3,000), text
/// through Input.insertText, a key chord's down and up events. The first
/// failing command ends the input (Operation with its text); Cancelled when
/// `token` or the controller's own cancellation fires.
common::async::Task<std::expected<void, BrowserControllerError>> dispatch_surface_input(
    BrowserController& controller, SurfaceInput input, common::async::CancellationToken token);

}  // namespace brackmoor::browser
