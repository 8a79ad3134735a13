/*
 * Checks one piece of the user's input before waiting for anything, then takes the state lock and
 * turns the input into DevTools commands for the selected page. Typed text goes out as one
 * command, a key as its chord, and anything else as a list of mouse events sent in order. The
 * guard is a local of the coroutine, so the lock is held across each wait until the function
 * returns.
 */
#include "browser-controller/pages/live_input.h"

#include "browser-controller/pages/controller_state.h"
#include "browser-controller/pages/wait_steps.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <utility>
#include <variant>
#include <vector>

namespace brackmoor::browser {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::Task;
using Error = BrowserControllerError;

Task<std::expected<void, Error>> dispatch_surface_input(BrowserController& controller, SurfaceInput input,
                                                        CancellationToken token) {
  std::expected<CheckedSurfaceInput, Error> checked = check_surface_input(std::move(input));
  if (!checked) co_return std::unexpected(std::move(checked.error()));

  const CancellationToken steps = operation_cancellation(controller, token);
  std::expected<ControllerStateGuard, Error> guard = co_await lock_controller_state(controller, steps);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  ControllerState& state = **guard;
  // The size is read under the same lock as the page it belongs to.
  const std::optional<PageViewport> viewport = state.live_view_viewport;
  std::expected<PageEntry*, Error> selected = selected_page_entry(state);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  // The references are dropped before anything is sent, so an input that fails halfway still
  // leaves them stale.
  PageEntry& entry = **selected;
  // A model's references do not outlive the user's own input; a pointer
  // that only moves changes nothing on the page.
  if (!std::holds_alternative<SurfaceMove>(checked->input)) invalidate_page_references(entry);
  const DevToolsSession page = entry.page;

  if (const SurfaceText* typed = std::get_if<SurfaceText>(&checked->input)) {
    std::string method = "Input.insertText";
    bj::object params{{"text", typed->text}};
    std::expected<bj::value, Error> sent =
        co_await command_unless_cancelled(page, std::move(method), std::move(params), steps);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return std::expected<void, Error>();
  }
  if (checked->chord) {
    std::expected<void, Error> pressed = co_await dispatch_key_chord(page, steps, std::move(*checked->chord));
    co_return pressed;
  }
  // Neither text nor a chord, so this is pointer input. A double click, for example, gives one
  // move and two press-release pairs: five events.
  std::vector<MouseInput> events = surface_mouse_inputs(checked->input, viewport);
  for (MouseInput& event : events) {
    std::expected<void, Error> sent = co_await dispatch_mouse_input(page, steps, std::move(event));
    // Events already sent are not undone; the rest of the list is dropped.
    if (!sent) co_return sent;
  }
  co_return std::expected<void, Error>();
}

}  // namespace brackmoor::browser
