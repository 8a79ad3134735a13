/*
 * Carries out click, fill, press and scroll on a referenced element, in two halves: a script in
 * the page examines the control and answers with a status, then real input is sent over DevTools
 * if that status asks for it. The public functions build a request and pass it to one locked
 * routine, which refreshes the registry, checks the reference and runs the action on the selected
 * page. An observation is good for one attempt, since its references are dropped before the script
 * runs. Scrolling without a reference takes a shorter path of its own with the same locking and
 * the same invalidation.
 */
#include "browser-controller/pages/element_actions.h"

#include "browser-controller/pages/page_registry.h"
#include "browser-controller/pages/page_scripts.h"
#include "browser-controller/pages/result_records.h"
#include "browser-controller/pages/wait_steps.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <utility>

namespace brackmoor::browser {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::Task;
using Error = BrowserControllerError;

namespace {

constexpr const char* kActionMouseMethod = "Input.dispatchMouseEvent";
constexpr const char* kActionKeyMethod = "Input.dispatchKeyEvent";
constexpr const char* kActionTextMethod = "Input.insertText";

/// The statuses by which the page refuses a control, and what the
/// controller says for each.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kRefusals{{
    {"not_visible", "control is not visible"},
    {"covered", "control is obscured by another element"},
    {"disabled", "control is disabled"},
    {"inert", "control is inert"},
    {"readonly", "control is readonly"},
    {"not_fillable", "control cannot be filled"},
}};

/// One input command of an action; its answer carries nothing wanted.
Task<std::expected<void, Error>> send_action_input(const DevToolsSession& page, std::string method, bj::object params,
                                                   const CancellationToken& token) {
  // The token is passed to each command, so a cancellation can end an action between two events of
  // one click or one typed fill.
  Task<std::expected<bj::value, Error>> sending = command_unless_cancelled(page, std::move(method), std::move(params), token);
  std::expected<bj::value, Error> sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::expected<void, Error>();
}

/// The click at the point the action script gave: a move there, then the
/// left button pressed and released once. No buttons field, no modifiers.
Task<std::expected<void, Error>> send_element_click(const DevToolsSession& page, double x, double y,
                                                    const CancellationToken& token) {
  // The order is fixed: the pointer has to be at the point before the button goes down there. The
  // first event that fails ends the sequence with its error.
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    bj::object params{{"type", type}, {"x", x}, {"y", y}};
    // The move carries no button or click count; only the press and the release do, which makes
    // them one single left click.
    if (std::string_view(type) != "mouseMoved") {
      params["button"] = "left";
      params["clickCount"] = 1;
    }
    Task<std::expected<void, Error>> sending = send_action_input(page, kActionMouseMethod, std::move(params), token);
    std::expected<void, Error> sent = co_await std::move(sending);
    if (!sent) co_return sent;
  }
  co_return std::expected<void, Error>();
}

/// A key event of the fill's typing: `type` of `key` with both key codes.
bj::object fill_key_event(const char* type, const char* key, const char* code, int key_code) {
  return bj::object{{"type", type},
                    {"key", key},
                    {"code", code},
                    {"windowsVirtualKeyCode", key_code},
                    {"nativeVirtualKeyCode", key_code}};
}

/// The fill's typing into the focused control: everything selected with
/// Control+A, then the value inserted, or for an empty value the selection
/// deleted with Backspace.
Task<std::expected<void, Error>> type_fill_value(const DevToolsSession& page, std::string text,
                                                 const CancellationToken& token) {
  bj::object select_all = fill_key_event("keyDown", "a", "KeyA", 65);
  select_all["modifiers"] = kModifierControl;
  // The editing command travels with the key event, so the selection is asked for by name as well
  // as by the key chord.
  select_all["commands"] = bj::array{"selectAll"};
  // The events are gathered first and sent strictly in order, since the insertion or deletion
  // works on the selection made before it. Filling "new" gives three events: A down, A up, insert.
  // An empty value gives four: A down, A up, Backspace down, Backspace up.
  std::vector<std::pair<const char*, bj::object>> events;
  events.emplace_back(kActionKeyMethod, std::move(select_all));
  events.emplace_back(kActionKeyMethod, fill_key_event("keyUp", "a", "KeyA", 65));
  if (!text.empty()) {
    events.emplace_back(kActionTextMethod, bj::object{{"text", std::move(text)}});
  } else {
    events.emplace_back(kActionKeyMethod, fill_key_event("keyDown", "Backspace", "Backspace", 8));
    events.emplace_back(kActionKeyMethod, fill_key_event("keyUp", "Backspace", "Backspace", 8));
  }
  // Parameters are moved out of the list, so each event can be sent once only.
  for (auto& [method, params] : events) {
    Task<std::expected<void, Error>> sending = send_action_input(page, method, std::move(params), token);
    std::expected<void, Error> sent = co_await std::move(sending);
    if (!sent) co_return sent;
  }
  co_return std::expected<void, Error>();
}

/// perform_element_action, with the status that made it succeed.
Task<std::expected<std::string, Error>> act_in_page(PageEntry& entry, ActionRequest request,
                                                    const CancellationToken& token) {
  // Checked here too because perform_element_action comes in without the registry check that
  // run_locked_action makes. A mismatch returns before anything is spent.
  if (request.revision != entry.revision || !entry.references.contains(request.reference)) {
    co_return std::unexpected(Error::stale_reference());
  }
  const ActionConfig config{.page_id = request.page_id,
                            .revision = request.revision,
                            .mutation_revision = entry.mutation_revision,
                            .reference = request.reference,
                            .action = request.action,
                            .value = request.value,
                            .delta_x = request.delta_x,
                            .delta_y = request.delta_y};
  std::string script = build_action_script(action_config_json(config), page_state_key(entry.id));
  // From here on the observation is used up, whatever the page says.
  invalidate_page_references(entry);
  const DevToolsSession page = entry.page;
  std::expected<bj::value, Error> evaluated = co_await evaluate_unless_cancelled(page, std::move(script), token);
  if (!evaluated) co_return std::unexpected(std::move(evaluated.error()));
  std::expected<ActionData, Error> read = read_action_result(*evaluated);
  if (!read) co_return std::unexpected(std::move(read.error()));
  ActionData& verdict = *read;

  // The page's answer is judged together with the action asked for, so a status belonging to
  // another action sends no input.
  const ActionOutcome outcome = outcome_of_status(verdict, request.action);
  switch (outcome.step) {
    case ActionStep::Refused:
      co_return std::unexpected(Error::operation(std::string(outcome.refusal)));
    case ActionStep::Stale:
      co_return std::unexpected(Error::stale_reference());
    case ActionStep::Click: {
      // Both coordinates are present here, because outcome_of_status chooses Click only when the
      // answer holds x and y.
      std::expected<void, Error> clicked = co_await send_element_click(page, *verdict.x, *verdict.y, token);
      if (!clicked) co_return std::unexpected(std::move(clicked.error()));
      break;
    }
    case ActionStep::Type: {
      // The text typed is the one the page's answer carries, not the request's value; Type is
      // chosen only when it is there.
      std::expected<void, Error> typed = co_await type_fill_value(page, std::move(*verdict.key_text), token);
      if (!typed) co_return std::unexpected(std::move(typed.error()));
      break;
    }
    // Three statuses arrive here: "ok", "press-ready" and "scrolled". The first returns at once,
    // the other two go on to the second invalidation.
    case ActionStep::Done:
      // A select's option chosen in the page leaves the references as the
      // attempt left them.
      if (verdict.status == "ok") co_return verdict.status;
      break;
  }
  // Reached after input was sent, or after a press was made ready or a scroll done. Starting from
  // revision 4, the entry stands at 6 after this. When sending input fails, the function has
  // already returned and the entry stays at 5.
  invalidate_page_references(entry);
  // The status goes back to the caller because run_locked_action needs it to decide whether a key
  // chord follows.
  co_return verdict.status;
}

/// The action's steps under the state lock: the registry refreshed, the
/// reference checked, then the page-side action on the selected entry.
/// With a chord, a press that the page made ready gets it, and the
/// references are made stale once more after it, sent or not.
Task<std::expected<void, Error>> run_locked_action(BrowserController& controller, ActionRequest request,
                                                   std::optional<KeyChord> chord, const CancellationToken& token) {
  // One token joins the caller's cancellation with the controller's, so waiting for the lock and
  // every later step end when either fires.
  const CancellationToken steps = operation_cancellation(controller, token);
  std::expected<ControllerStateGuard, Error> guard = co_await lock_refreshed_state(controller, steps);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  ControllerState& state = **guard;
  // Tested before the selected entry is looked up, so a request naming a page that is not selected
  // is reported as a stale reference rather than as a missing selection.
  if (is_reference_stale(state, request.page_id, request.revision, request.reference)) {
    co_return std::unexpected(Error::stale_reference());
  }
  std::expected<PageEntry*, Error> selected = selected_page_entry(state);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  PageEntry& entry = **selected;
  std::expected<std::string, Error> acted = co_await act_in_page(entry, std::move(request), steps);
  if (!acted) co_return std::unexpected(std::move(acted.error()));
  // Without a chord the work is finished, whatever the status was. With one, only "press-ready"
  // lets the keys go out; a press answered with "ok" ends here without any.
  if (!chord || *acted != "press-ready") co_return std::expected<void, Error>();
  // The lock is still held, so no other operation that takes it can change the selection between
  // the page's check and the keys.
  std::expected<void, Error> pressed = co_await dispatch_key_chord(entry.page, steps, std::move(*chord));
  // For a press that began at revision 4 this is the third rise: 5 before the script, 6 after its
  // answer, 7 here. The result is returned afterwards, so a failed dispatch raises it as well.
  invalidate_page_references(entry);
  co_return pressed;
}

}  // namespace

// Turns the page's status into the next step and sends nothing itself. Refusals are looked up
// first and hold for every action. The remaining statuses must fit the action and bring their
// data: "click-ready" for a click with x but no y is Stale, and so is "fill-ready" answered to a
// click. The refusal text points into a constant table, so it does not depend on the verdict's
// lifetime.
ActionOutcome outcome_of_status(const ActionData& verdict, std::string_view action) {
  const std::string_view status = verdict.status;
  for (const auto& [refused, text] : kRefusals) {
    if (status == refused) return ActionOutcome{.step = ActionStep::Refused, .refusal = text};
  }
  const auto step = [](ActionStep chosen) { return ActionOutcome{.step = chosen, .refusal = {}}; };
  // Accepted for any action, unlike the statuses below.
  if (status == "ok") return step(ActionStep::Done);
  if (status == "click-ready" && action == "click" && verdict.x && verdict.y) return step(ActionStep::Click);
  if (status == "fill-ready" && action == "fill" && verdict.key_text) return step(ActionStep::Type);
  if ((status == "press-ready" && action == "press") || (status == "scrolled" && action == "scroll")) {
    return step(ActionStep::Done);
  }
  // An unknown status also ends here, so an unexpected answer becomes a stale reference and not a
  // success.
  return step(ActionStep::Stale);
}

// Judges a reference without changing the registry. The page must be the selected one, exist in
// the list, be at the same revision and still hold the reference; a page id that is selected but
// has no entry counts as stale.
bool is_reference_stale(const ControllerState& state, std::string_view page_id, std::uint64_t revision,
                        std::string_view reference) {
  if (page_id != state.selected_page_id) return true;
  for (const PageEntry& entry : state.pages) {
    if (entry.id != page_id) continue;
    return entry.revision != revision || !entry.references.contains(std::string(reference));
  }
  return true;
}

// Works on an entry the caller already has, so it takes no lock and does no refresh, and the entry
// must outlive the task. The token is used as given, without joining the controller's. The final
// status is dropped, so a press only gets as far as being made ready and no key is sent.
Task<std::expected<void, Error>> perform_element_action(PageEntry& entry, ActionRequest request,
                                                        CancellationToken token) {
  std::expected<std::string, Error> acted = co_await act_in_page(entry, std::move(request), token);
  if (!acted) co_return std::unexpected(std::move(acted.error()));
  co_return std::expected<void, Error>();
}

// The general way in for actions that need no chord and no scroll distance. A "press" passed here
// would send no keys, since no chord goes along; press_element is the one that supplies it.
Task<std::expected<void, Error>> run_element_action(BrowserController& controller, std::string page_id,
                                                    std::uint64_t revision, std::string reference, std::string action,
                                                    std::string value, CancellationToken token) {
  // The limit counts bytes, not characters, so an accented letter in UTF-8 uses two. A value
  // exactly at the limit passes. The test precedes the lock, so an oversized value leaves the
  // observation usable.
  if (action == "fill" && value.size() > kMaxFillBytes) {
    co_return std::unexpected(Error::operation("fill value exceeds its size limit"));
  }
  ActionRequest request{.page_id = std::move(page_id),
                        .revision = revision,
                        .reference = std::move(reference),
                        .action = std::move(action),
                        .value = std::move(value),
                        .delta_x = 0,
                        .delta_y = 0};
  std::expected<void, Error> done = co_await run_locked_action(controller, std::move(request), std::nullopt, token);
  co_return done;
}

Task<std::expected<void, Error>> click_element(BrowserController& controller, std::string page_id,
                                               std::uint64_t revision, std::string reference, CancellationToken token) {
  Task<std::expected<void, Error>> clicking = run_element_action(controller, std::move(page_id), revision,
                                                                std::move(reference), "click", {}, std::move(token));
  std::expected<void, Error> done = co_await std::move(clicking);
  co_return done;
}

Task<std::expected<void, Error>> fill_element(BrowserController& controller, std::string page_id,
                                              std::uint64_t revision, std::string reference, std::string value,
                                              CancellationToken token) {
  Task<std::expected<void, Error>> filling = run_element_action(controller, std::move(page_id), revision,
                                                               std::move(reference), "fill", std::move(value),
                                                               std::move(token));
  std::expected<void, Error> done = co_await std::move(filling);
  co_return done;
}

Task<std::expected<void, Error>> press_element(BrowserController& controller, std::string page_id,
                                               std::uint64_t revision, std::string reference, std::string key,
                                               CancellationToken token) {
  // Parsed before the lock and before the page is asked, so an unreadable key name costs the
  // caller neither a wait nor the current references.
  std::expected<KeyChord, Error> chord = parse_key_chord(key);
  if (!chord) co_return std::unexpected(std::move(chord.error()));
  ActionRequest request{.page_id = std::move(page_id),
                        .revision = revision,
                        .reference = std::move(reference),
                        .action = "press",
                        .value = {},
                        .delta_x = 0,
                        .delta_y = 0};
  std::expected<void, Error> done = co_await run_locked_action(controller, std::move(request), std::move(*chord), token);
  co_return done;
}

// Scrolls the referenced element, or the page itself when no reference is given. Both distances
// are clamped first, so the two paths work with the same limits.
Task<std::expected<void, Error>> scroll_element(BrowserController& controller, std::string page_id,
                                                std::uint64_t revision, std::optional<std::string> reference,
                                                double delta_x, double delta_y, CancellationToken token) {
  const double dx = clamp_scroll_delta(delta_x);
  const double dy = clamp_scroll_delta(delta_y);
  if (reference) {
    ActionRequest request{.page_id = std::move(page_id),
                          .revision = revision,
                          .reference = std::move(*reference),
                          .action = "scroll",
                          .value = {},
                          .delta_x = dx,
                          .delta_y = dy};
    std::expected<void, Error> done = co_await run_locked_action(controller, std::move(request), std::nullopt, token);
    co_return done;
  }

  // This path repeats the locking steps of run_locked_action because that routine insists on a
  // reference, which a page scroll does not have.
  const CancellationToken steps = operation_cancellation(controller, token);
  std::expected<ControllerStateGuard, Error> guard = co_await lock_refreshed_state(controller, steps);
  if (!guard) co_return std::unexpected(std::move(guard.error()));
  ControllerState& state = **guard;
  std::expected<PageEntry*, Error> selected = selected_page_entry(state);
  if (!selected) co_return std::unexpected(std::move(selected.error()));
  PageEntry& entry = **selected;
  // With no reference to look up, the page id and revision alone show whether the caller's
  // observation is current.
  if (page_id != entry.id || revision != entry.revision) co_return std::unexpected(Error::stale_reference());
  // Made stale before the script is sent, so an old observation cannot be used again even when the
  // scroll fails or is cancelled.
  invalidate_page_references(entry);
  std::string script = build_scroll_script(dx, dy);
  std::expected<bj::value, Error> evaluated = co_await evaluate_unless_cancelled(entry.page, std::move(script), steps);
  if (!evaluated) co_return std::unexpected(std::move(evaluated.error()));
  // The script's value is not used; only a script that threw fails.
  const bj::object* answer = evaluated->if_object();
  if (answer != nullptr && answer->contains("exceptionDetails")) {
    // Called for the error it makes out of the exception details; a value it might return is
    // ignored.
    std::expected<const bj::value*, Error> thrown = evaluated_value(*evaluated);
    if (!thrown) co_return std::unexpected(std::move(thrown.error()));
  }
  co_return std::expected<void, Error>();
}

}  // namespace brackmoor::browser
