// Acting on one control of the selected page through a reference of its
// latest observation: click it, fill it, press a key chord on it or scroll
// it (or, without a reference, the whole page). The controller refuses a
// reference that is not current on its side; the action script checks it
// again in the page and says whether the control can take the action; the
// controller then sends the click's mouse events or types the fill's text.
// Every attempt that reaches the page script uses up the observation.
#pragma once

#include "browser-controller/launch/browser_controller.h"
#include "browser-controller/launch/browser_controller_error.h"
#include "browser-controller/pages/controller_state.h"
#include "browser-controller/pages/key_chords.h"
#include "browser-controller/pages/result_records.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::browser {

/// The longest fill value, in UTF-8 bytes.
inline constexpr std::size_t kMaxFillBytes = 4'096;

/// One element action as its callers ask for it.
struct ActionRequest {
  std::string page_id;         ///< the observed page's id
  std::uint64_t revision = 0;  ///< the observation's revision
  std::string reference;       ///< an element reference of that observation
  std::string action;          ///< "click", "fill", "press" or "scroll"
  std::string value{};         ///< a fill's value; empty for the others
  double delta_x = 0;          ///< a scroll's distances in CSS pixels (clamped); 0 for the others
  double delta_y = 0;
};

/// What the controller does with the action script's verdict.
enum class ActionStep : std::uint8_t {
  Done,     ///< nothing more: the action succeeded
  Click,    ///< the click's mouse events at the verdict's point
  Type,     ///< the fill's typing of the verdict's text
  Refused,  ///< the page refused the control: Operation with `refusal`
  Stale,    ///< StaleReference
};
struct ActionOutcome {
  ActionStep step = ActionStep::Stale;
  std::string_view refusal{};  ///< for Refused: "control is not visible", ...
  friend bool operator==(const ActionOutcome&, const ActionOutcome&) = default;
};

/// The step for `verdict` of the action `action` ("click", "fill", "press"
/// or "scroll"): "ok" is done for every action; "click-ready" with both
/// coordinates clicks, "fill-ready" with a text types, "press-ready" and
/// "scrolled" are done, each for its own action only; the six refusal
/// statuses are refused for every action; anything else is stale.
ActionOutcome outcome_of_status(const ActionData& verdict, std::string_view action);

/// True unless `page_id` is the selected page's id, the entry with that id
/// has observation revision `revision`, and its reference set holds
/// `reference` (exact bytes throughout).
bool is_reference_stale(const ControllerState& state, std::string_view page_id, std::uint64_t revision,
                        std::string_view reference);

/// The page-side part of an action on `entry` (the selected page's, the
/// state lock held): StaleReference unless the entry's revision and
/// reference set still hold the request's; then the action script built
/// from the request and the entry's mutation revision, the references made
/// stale, the script evaluated and read as ActionData, and its status acted
/// on: a click's three mouse events at the reported point, a fill's
/// select-all and typing, the refusals' Operation texts ("control is not
/// visible", "control is obscured by another element", "control is
/// disabled", "control is inert", "control is readonly", "control cannot be
/// filled") or StaleReference for any status that does not fit the action.
/// After a click, a typed fill, "press-ready" or "scrolled" the references
/// are made stale once more. Each step is raced against `token` (Cancelled);
/// a failed step is Operation with its text, and ends the action.
common::async::Task<std::expected<void, BrowserControllerError>> perform_element_action(
    PageEntry& entry, ActionRequest request, common::async::CancellationToken token);

/// The common course of click and fill: a fill value over 4,096 bytes is
/// Operation "fill value exceeds its size limit" before anything is locked
/// or sent; then, under the state lock, the registry refreshed, the
/// reference checked (StaleReference), the selected entry taken (Operation
/// "no selected page is available") and perform_element_action run.
common::async::Task<std::expected<void, BrowserControllerError>> run_element_action(
    BrowserController& controller, std::string page_id, std::uint64_t revision, std::string reference,
    std::string action, std::string value, common::async::CancellationToken token);

/// Clicks the referenced control at its centre.
common::async::Task<std::expected<void, BrowserControllerError>> click_element(
    BrowserController& controller, std::string page_id, std::uint64_t revision, std::string reference,
    common::async::CancellationToken token);

/// Replaces the referenced control's text with `value` (at most 4,096
/// bytes), or chooses the option of a select that has it.
common::async::Task<std::expected<void, BrowserControllerError>> fill_element(
    BrowserController& controller, std::string page_id, std::uint64_t revision, std::string reference,
    std::string value, common::async::CancellationToken token);

/// Focuses the referenced control and sends the key chord `key` to it: a
/// chord that does not parse is Operation "unsupported browser key" before
/// anything is locked; after the chord's events, sent or not, the
/// references are made stale once more.
common::async::Task<std::expected<void, BrowserControllerError>> press_element(
    BrowserController& controller, std::string page_id, std::uint64_t revision, std::string reference,
    std::string key, common::async::CancellationToken token);

/// Scrolls the referenced control by the distances (each clamped to
/// -3,000..3,000, not finite 0), or without a reference the whole page:
/// then StaleReference unless `page_id` is the selected page and
/// `revision` its observation revision, and the page scroll script run
/// after the references were made stale.
common::async::Task<std::expected<void, BrowserControllerError>> scroll_element(
    BrowserController& controller, std::string page_id, std::uint64_t revision, std::optional<std::string> reference,
    double delta_x, double delta_y, common::async::CancellationToken token);

}  // namespace brackmoor::browser
