/*
 * Offers the chat's shared live browser to the model as three tools: navigate, snapshot and
 * element action. A call comes in through the provider to run_browser_tool, which makes the common
 * checks and then hands over to one handler per tool. An element action depends on an earlier
 * snapshot: its id and "ref" are matched against the snapshot stored in the session, and that
 * snapshot is spent once an action passes its checks. Clicks, fills and presses also go through
 * the chat's access rule and, where needed, the user's approval before the session gate is taken.
 * The session is the shared state, so checking, acting and refreshing run under one gate permit.
 */
#include "engine/browser/browser_tools.h"

#include "app-core/core/app_core.h"
#include "app-core/core/page_events.h"
#include "app-core/core/readers.h"
#include "browser-controller/launch/browser_controller_error.h"
#include "browser-controller/pages/element_actions.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "engine/browser/shared_browser_reads.h"
#include "engine/link/window_events.h"

#include <algorithm>
#include <expected>
#include <utility>

namespace brackmoor::engine::browser_unit {
namespace {

using browser::BrowserControllerError;
using common::async::Permit;
using ActionStep = std::expected<void, BrowserControllerError>;

constexpr const char* kNavigateDescription =
    "Navigate this chat\u2019s shared live browser to an HTTP(S) page. The user sees this same browser in the app. "
    "Only configured private origins are allowed.";
constexpr const char* kSnapshotDescription =
    "Inspect this chat\u2019s shared browser. snapshot returns current document element references; text, "
    "screenshot and console are also available. References expire when the page changes.";
// The approval and read-only rules told to the model here are enforced in act(); a change to one
// needs the same change in the other.
constexpr const char* kActionDescription =
    "Act on the current shared browser using snapshotId/ref from browser_snapshot. click/fill/press require "
    "approval unless this chat has Full access, and are unavailable in read-only chats. Never use browser actions "
    "to bypass a denied operation.";

// The same four names stand in the "action" enum of build_definitions, so a new action has to be
// added in both places and given a branch in element_action.
constexpr std::string_view kActions[] = {"click", "fill", "press", "scroll"};
// Matched exactly and case-sensitively: "Enter" passes, "enter" and "a" are refused.
constexpr std::string_view kPressKeys[] = {"Enter",     "Tab",       "Escape",     "Space",     "ArrowUp",
                                           "ArrowDown", "ArrowLeft", "ArrowRight", "Backspace", "Delete",
                                           "Home",      "End",       "PageUp",     "PageDown"};

// The std::unexpected it returns converts to a Result of whatever value type, so one helper serves
// all the functions below.
std::unexpected<CoreError> refuse(const char* text) { return std::unexpected(CoreError::invalid(text)); }

bj::object typed(const char* type) { return bj::object{{"type", type}}; }

bj::object described(const char* type, const char* description) {
  return bj::object{{"type", type}, {"description", description}};
}

bj::object with_enum(std::initializer_list<std::string_view> values) {
  bj::array list;
  for (std::string_view value : values) list.emplace_back(value);
  bj::object schema = typed("string");
  schema.emplace("enum", std::move(list));
  return schema;
}

// "additionalProperties" false tells the model that no argument beyond the listed ones is part of
// the tool. An empty `required` list, as the snapshot tool has, makes every argument optional.
bj::object parameters(bj::object properties, bj::array required) {
  bj::object schema;
  schema.emplace("type", "object");
  schema.emplace("properties", std::move(properties));
  schema.emplace("required", std::move(required));
  schema.emplace("additionalProperties", false);
  return schema;
}

bj::object definition(const char* name, const char* description, bj::object schema) {
  bj::object tool;
  tool.emplace("name", name);
  tool.emplace("description", description);
  tool.emplace("parameters", std::move(schema));
  return tool;
}

bj::array build_definitions() {
  bj::object navigate;
  navigate.emplace("url", described("string", "Target URL"));
  bj::object snapshot;
  snapshot.emplace("kind", with_enum({"snapshot", "text", "screenshot", "console"}));
  bj::object action;
  action.emplace("action", with_enum({"click", "fill", "press", "scroll"}));
  // "ref", "text" and "key" are needed by some actions only, which the flat "required" list can't
  // express. Their descriptions say so, and check_element_action does the enforcing.
  action.emplace("snapshotId", described("string", "Current snapshot ID"));
  action.emplace("ref", described("string", "Element reference; required for click/fill/press"));
  action.emplace("text", described("string", "Text for fill"));
  action.emplace("key", described("string", "Key for press"));
  action.emplace("deltaY", typed("number"));
  action.emplace("deltaX", typed("number"));
  bj::array tools;
  tools.push_back(definition(kBrowserNavigateTool, kNavigateDescription, parameters(std::move(navigate), {"url"})));
  tools.push_back(definition(kBrowserSnapshotTool, kSnapshotDescription, parameters(std::move(snapshot), {})));
  tools.push_back(
      definition(kBrowserActionTool, kActionDescription, parameters(std::move(action), {"action", "snapshotId"})));
  return tools;
}

/// The member when it is a JSON string.
const bj::string* text_member(const bj::object& arguments, std::string_view name) {
  // The pointer returned points into `arguments` and is good only while that object lives
  // unchanged.
  const bj::value* value = arguments.if_contains(name);
  return value != nullptr ? value->if_string() : nullptr;
}

/// The member's text; a missing member or any other type is "".
std::string text_argument(const bj::object& arguments, std::string_view name) {
  const bj::string* text = text_member(arguments, name);
  return text != nullptr ? std::string(*text) : std::string();
}

bool is_element_action(std::string_view action) {
  return std::find(std::begin(kActions), std::end(kActions), action) != std::end(kActions);
}

/// The chat's project, access and whether it is the active chat, read
/// strictly: no core, or a chat that is not a visible project chat, fails.
Result<core::ChatProjectAccess> chat_scope(const BrowserService& service, std::string_view chat_id) {
  // Read afresh at each call, since the active chat can change between two reads; act() relies on
  // this when it asks again after the approval.
  if (!service.parts.core_cell) return refuse(core::kCoreUnavailableText);
  Result<std::shared_ptr<core::AppCore>> app = service.parts.core_cell->application_core();
  if (!app) return std::unexpected(std::move(app.error()));
  return core::chat_project_access(**app, chat_id);
}

/// Tells the main window to show the chat's shared browser; not from the
/// inspector's service or while locked, and a failed send is let go.
void emit_open_shared_browser(const BrowserService& service, std::string_view chat_id) {
  if (service.inspector || !service.parts.link || browser_app_locked(service)) return;
  bj::object notice;
  notice.emplace("type", core::page_event("open-shared-browser"));
  notice.emplace("chatId", chat_id);
  (void)emit_window_event(*service.parts.link, "main", kPageEventChannel, bj::value(std::move(notice)), false);
}

/// The question put to the user before a click, fill or press.
bj::object approval_request(const std::string& chat_id, std::string_view action, const bj::object& arguments,
                            const std::string& project_path) {
  // The user is shown the whole argument object as the model sent it, so the text of a fill or the
  // key of a press can be judged before it is allowed.
  std::string detail = common::json::to_pretty_string(bj::value(arguments));
  bj::object request;
  request.emplace("chatId", chat_id);
  request.emplace("title", "Browser " + std::string(action));
  request.emplace("detail", std::move(detail));
  request.emplace("path", project_path);
  return request;
}

/// The user's answer; no way to ask counts as declined.
Task<bool> ask_user(core::ToolCallContext& context, bj::object request) {
  // The requester is copied into this frame, which keeps it alive while the question is open. A
  // false answer doesn't tell a refusal from a stopped turn; act() sorts that out by looking at
  // the cancel handle.
  if (!context.request_approval) co_return false;
  std::shared_ptr<core::ApprovalRequester> requester = context.request_approval;
  core::CancelHandle cancel = context.cancel;
  const bool approved = co_await requester->request_approval(std::move(request), std::move(cancel));
  co_return approved;
}

// `arguments` and `context` are references into the frame of run_browser_tool, which awaits this
// task to its end. Starting the task without awaiting it there would leave them dangling. A
// missing or non-string "url" is refused before a session is asked for.
Task<Result<core::ToolOutcome>> navigate(std::shared_ptr<BrowserService> service, const bj::object& arguments,
                                         core::ToolCallContext& context) {
  const bj::string* url = text_member(arguments, "url");
  if (url == nullptr) co_return refuse(kSupplyHttpUrlText);
  std::string address(*url);
  core::CancelHandle scope = context.cancel;
  std::string chat_id = context.scope.chat_id;
  Result<std::shared_ptr<SharedBrowserSession>> session = co_await ensure_browser_session(service, chat_id, scope);
  if (!session) co_return std::unexpected(std::move(session.error()));
  std::optional<core::ToolCallContext> call = context;
  Result<bj::object> navigated =
      co_await shared_browser_navigate(service, *session, std::move(address), std::move(call), scope);
  if (!navigated) co_return std::unexpected(std::move(navigated.error()));
  // Sent only once the navigation has succeeded, so a failed one doesn't bring the browser view
  // forward.
  emit_open_shared_browser(*service, context.scope.chat_id);
  co_return core::ToolOutcome{.result = bj::value(std::move(*navigated)), .image = std::nullopt};
}

Task<Result<core::ToolOutcome>> snapshot(std::shared_ptr<BrowserService> service, const bj::object& arguments,
                                         core::ToolCallContext& context) {
  Result<std::shared_ptr<SharedBrowserSession>> session = require_browser_session(*service, context.scope.chat_id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // A missing or non-string "kind" means "snapshot", but an unknown string is refused: {"kind": 5}
  // takes a snapshot, {"kind": "html"} gets an error.
  const bj::string* named = text_member(arguments, "kind");
  const std::string kind = named != nullptr ? std::string(*named) : std::string("snapshot");
  core::CancelHandle scope = context.cancel;
  // Both kinds take the same read and give the same answer.
  if (kind == "snapshot" || kind == "text") {
    Result<bj::object> read = co_await shared_browser_snapshot(service, *session, scope);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return core::ToolOutcome{.result = bj::value(std::move(*read)), .image = std::nullopt};
  }
  if (kind == "console") {
    Result<bj::object> read = co_await shared_browser_console(service, *session, scope);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return core::ToolOutcome{.result = bj::value(std::move(*read)), .image = std::nullopt};
  }
  if (kind != "screenshot") co_return refuse(kUnknownSnapshotKindText);
  Result<SharedBrowserScreenshot> shot = co_await shared_browser_screenshot(service, *session, scope);
  if (!shot) co_return std::unexpected(std::move(shot.error()));
  std::string image = png_data_url(shot->png);
  // The image goes out as an event first, because the next statement moves the string into the
  // outcome.
  emit_browser_image(context, image);
  co_return core::ToolOutcome{.result = bj::value(std::move(shot->value)), .image = std::move(image)};
}

// Checks run from cheap to costly: the action name, the session, the active chat, then access and
// approval, so the user is never asked about a call that already had to fail. `active` is the
// caller's reading from before any question was put.
Task<Result<core::ToolOutcome>> act(std::shared_ptr<BrowserService> service, const bj::object& arguments,
                                    core::ToolCallContext& context, bool active) {
  std::string action = text_argument(arguments, "action");
  if (!is_element_action(action)) co_return refuse(kUnknownBrowserOperationText);
  Result<std::shared_ptr<SharedBrowserSession>> session = require_browser_session(*service, context.scope.chat_id);
  if (!session) co_return std::unexpected(std::move(session.error()));
  if (!active) co_return refuse(kSwitchToChatText);
  // Scrolling shows the user nothing new of the page's state: no question.
  if (action != "scroll") {
    // "read" refuses, "full" goes ahead without a question, and every other value asks the user,
    // so an unfamiliar access level ends in a question and not in a silent action.
    const std::string& access = context.scope.access;
    if (access == "read") co_return refuse(kReadOnlyBrowserText);
    if (access != "full") {
      bj::object request = approval_request(context.scope.chat_id, action, arguments, context.scope.project_path);
      const bool approved = co_await ask_user(context, std::move(request));
      if (!approved) {
        // A stopped turn also comes back as not approved. Looking at the cancel handle first
        // reports it as a cancellation and not as the user's refusal.
        if (core::is_cancelled(context.cancel)) co_return std::unexpected(core::cancelled_error(context.cancel));
        co_return refuse(kBrowserDeclinedText);
      }
    }
    // The answer may have taken a while: the turn may be stopped, the chat
    // gone or another chat in front by now.
    if (auto live = core::ensure_not_cancelled(context.cancel); !live) co_return std::unexpected(live.error());
    Result<core::ChatProjectAccess> again = chat_scope(*service, context.scope.chat_id);
    if (!again) co_return std::unexpected(std::move(again.error()));
    if (!again->active) co_return refuse(kSwitchToChatText);
  }
  core::CancelHandle scope = context.cancel;
  Result<bj::object> acted = co_await run_shared_browser_action(service, *session, std::move(action), arguments, scope);
  if (!acted) co_return std::unexpected(std::move(acted.error()));
  co_return core::ToolOutcome{.result = bj::value(std::move(*acted)), .image = std::nullopt};
}

/// The controller's element action for the checked arguments.
Task<ActionStep> element_action(browser::BrowserController& controller, std::string action,
                                ElementActionRequest checked, common::async::CancellationToken token) {
  // Expects arguments that have passed check_element_action, which refuses a click, fill or press
  // without a reference; that is why `*checked.reference` is read unchecked in those branches.
  // Scrolling is the fall-through and hands on the optional itself, as it may have no element. The
  // action name must therefore be checked beforehand.
  std::string page_id = std::move(checked.page_id);
  const std::uint64_t revision = checked.revision;
  if (action == "click") {
    co_return co_await browser::click_element(controller, std::move(page_id), revision, std::move(*checked.reference),
                                              std::move(token));
  }
  if (action == "fill") {
    co_return co_await browser::fill_element(controller, std::move(page_id), revision, std::move(*checked.reference),
                                             std::move(checked.text), std::move(token));
  }
  if (action == "press") {
    co_return co_await browser::press_element(controller, std::move(page_id), revision, std::move(*checked.reference),
                                              std::move(checked.key), std::move(token));
  }
  co_return co_await browser::scroll_element(controller, std::move(page_id), revision, std::move(checked.reference),
                                             checked.delta_x, checked.delta_y, std::move(token));
}

}  // namespace

// Does nothing when the call has no event receiver; the screenshot still reaches the caller
// through the tool's outcome.
void emit_browser_image(const core::ToolCallContext& context, const std::string& image) {
  if (!context.emit_event) return;
  bj::object event;
  event.emplace("type", core::page_event("browser-image"));
  event.emplace("image", image);
  context.emit_event->emit_event(bj::value(std::move(event)));
}

bj::array browser_tool_definitions() {
  // Built once for the process; the static's guard lets one caller build it.
  static const bj::array kDefinitions = build_definitions();
  // Hands out a copy, so a caller may change its list without touching the shared one. The
  // parentheses matter: braces would choose Boost.JSON's initializer-list constructor and wrap the
  // list in another array.
  return bj::array(kDefinitions);
}

bj::array BrowserToolProvider::definitions(const core::ToolScope& scope) {
  // An internal chat is offered no tools here, and run_browser_tool refuses it again, so the rule
  // doesn't depend on the model calling only what it was offered.
  if (scope.internal_chat || !service_) return {};
  return browser_tool_definitions();
}

Task<Result<core::ToolOutcome>> BrowserToolProvider::call(std::string name, bj::value arguments,
                                                          core::ToolCallContext context) {
  return run_browser_tool(service_, std::move(name), std::move(arguments), std::move(context));
}

// The order of the checks decides which error is seen: internal chat, no service, stopped turn,
// app unavailable, then the chat itself. The arguments and context are taken by value because this
// frame must own them while the handlers work through references.
Task<Result<core::ToolOutcome>> run_browser_tool(std::shared_ptr<BrowserService> service, std::string name,
                                                 bj::value arguments, core::ToolCallContext context) {
  if (context.scope.internal_chat) co_return refuse(kParentChatBrowserText);
  if (!service) co_return refuse(kBrowserToolsUnavailableText);
  if (auto live = core::ensure_not_cancelled(context.cancel); !live) co_return std::unexpected(live.error());
  if (auto available = ensure_app_available(*service); !available) co_return std::unexpected(available.error());
  Result<core::ChatProjectAccess> chat = chat_scope(*service, context.scope.chat_id);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  const bj::object* object = arguments.if_object();
  // Stands in for arguments that aren't a JSON object, so the handlers need no special case. With
  // null arguments, navigate asks for a URL, snapshot takes its default kind and act refuses the
  // missing action.
  const bj::object none;
  const bj::object& args = object != nullptr ? *object : none;
  if (name == kBrowserNavigateTool) co_return co_await navigate(std::move(service), args, context);
  if (name == kBrowserSnapshotTool) co_return co_await snapshot(std::move(service), args, context);
  if (name == kBrowserActionTool) co_return co_await act(std::move(service), args, context, chat->active);
  co_return refuse(kUnknownBrowserToolText);
}

Task<Result<bj::object>> run_shared_browser_action(std::shared_ptr<BrowserService> service,
                                                   std::shared_ptr<SharedBrowserSession> session, std::string action,
                                                   bj::object arguments, core::CancelHandle scope,
                                                   std::chrono::steady_clock::duration limit) {
  // Taken before the snapshot is looked at and kept in this frame to the end, so the check, the
  // action, the refresh and the state event all happen under the same permit.
  Result<Permit> gate = co_await take_session_gate(*session, scope);
  if (!gate) co_return std::unexpected(std::move(gate.error()));
  // A refused argument returns before the snapshot is cleared, so a call with a mistyped "ref" can
  // be repeated with the same snapshotId.
  Result<ElementActionRequest> checked = check_element_action(*session, action, arguments);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // From here the snapshot is spent, whatever the action gives.
  clear_browser_snapshot(*session);
  // The lambda isn't a coroutine itself: it copies its captures into the by-value parameters of
  // element_action, whose frame then owns them. Making the lambda a coroutine would tie the
  // captures to the lambda object's lifetime across the waits.
  SessionOperation<void> operation = [action, checked = std::move(*checked)](browser::BrowserController& controller,
                                                                             common::async::CancellationToken token) {
    return element_action(controller, action, checked, std::move(token));
  };
  const BrowserCallLimit bound{.limit = limit};
  // The outcome is kept and not returned at once. An action that failed or ran out of time may
  // still have changed the page, so the refresh, the clearing and the state event have to follow
  // in either case.
  Status outcome = co_await run_session_browser_call<void>(session, scope, std::move(operation), bound);
  const bool refreshed = co_await refresh_page_state(session);
  (void)refreshed;  // the event goes out either way
  // Cleared a second time so that a snapshot stored since the first clearing doesn't outlive the
  // action either.
  clear_browser_snapshot(*session);
  emit_shared_browser_state(*service, *session);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  // The app's state may have changed during the waits above; when it is no longer available, the
  // page state is withheld although the action itself went through.
  if (auto available = ensure_app_available(*service); !available) co_return std::unexpected(available.error());
  bj::object answer = shared_browser_state_value(*service, *session);
  answer.emplace("acted", action);
  // Matches the cleared snapshot: another action with the old snapshotId would be refused as
  // stale.
  answer.emplace("requiresNewSnapshot", true);
  co_return answer;
}

// Turns the model's raw arguments into a request bound to the stored snapshot's page and revision.
// It only reads the session; spending the snapshot is left to the caller.
Result<ElementActionRequest> check_element_action(SharedBrowserSession& session, std::string_view action,
                                                  const bj::object& arguments) {
  // Copies the snapshot out, and the lock is let go at the end of this statement. The moves below
  // therefore empty the copy and leave the session's own snapshot whole, which a refusal depends
  // on.
  std::optional<StoredSnapshot> stored = *session.snapshot.lock();
  if (!stored) return refuse(kStaleSnapshotText);
  const bj::string* snapshot_id = text_member(arguments, "snapshotId");
  // A missing or non-string id gets the same stale answer as one that doesn't match, which sends
  // the model back to take a new snapshot.
  if (snapshot_id == nullptr || std::string_view(*snapshot_id) != stored->snapshot_id) {
    return refuse(kStaleSnapshotText);
  }
  ElementActionRequest checked;
  checked.page_id = std::move(stored->page_id);
  checked.revision = stored->revision;
  // A "ref" that is a string must be valid even for a scroll. One that is missing or of another
  // type counts as not given, which only a scroll may do.
  if (const bj::string* ref = text_member(arguments, "ref")) {
    const std::optional<std::size_t> number =
        snapshot_reference_number(std::string_view(*ref), stored->references.size());
    if (!number) return refuse(kUseCurrentRefText);
    // References count from 1 and the list from 0: with three references, "e1" is index 0, "e3" is
    // index 2 and "e4" has already been refused.
    checked.reference = std::move(stored->references[*number - 1]);
  } else if (action != "scroll") {
    return refuse(kUseCurrentRefText);
  }
  if (action == "fill") {
    const bj::string* text = text_member(arguments, "text");
    // The limit counts characters as Unicode scalars, not bytes, so accented text isn't cut short
    // of it. An empty string passes; a missing or non-string "text" doesn't.
    if (text == nullptr || common::text::count_scalars(std::string_view(*text)) > kMaxFieldTextChars) {
      return refuse(kFieldTextLimitText);
    }
    checked.text = std::string(*text);
  }
  if (action == "press") {
    // A missing key becomes "", which isn't in the list, and so it is refused along with the
    // unknown names.
    checked.key = text_argument(arguments, "key");
    if (std::find(std::begin(kPressKeys), std::end(kPressKeys), checked.key) == std::end(kPressKeys)) {
      return refuse(kUnsupportedBrowserKeyText);
    }
    // The controller's chords name the space bar by its character.
    if (checked.key == "Space") checked.key = " ";
  }
  // Read for every action, though only scrolling uses them. A missing or non-numeric distance
  // takes the default and is never an error.
  checked.delta_x = read_number_argument(arguments, "deltaX", "x", kDefaultScrollX);
  checked.delta_y = read_number_argument(arguments, "deltaY", "y", kDefaultScrollY);
  return checked;
}

// Reads "e" followed by decimal digits as a position from 1 to `count`. With a count of 12, "e7"
// and "e007" give 7, while "e0", "e13", "7", "e" and "e-1" give nothing. With a count of 0 no
// reference is accepted.
std::optional<std::size_t> snapshot_reference_number(std::string_view ref, std::size_t count) {
  if (ref.size() < 2 || ref.front() != 'e') return std::nullopt;
  std::string_view digits = ref.substr(1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // Leading zeros name the same element ("e01" is "e1"); what is left past
  // them cannot be a position in any list when it is too long to read.
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  // Only zeros were given, as in "e0". find_first_not_of returned npos there, which the min above
  // capped to the length, so all the digits were removed.
  if (digits.empty()) return std::nullopt;
  const std::optional<std::uint64_t> number = common::text::parse_u64(digits);
  // No number here means the digits overflow 64 bits. Past this line the value is at most `count`,
  // so the cast to size_t loses nothing.
  if (!number || *number > count) return std::nullopt;
  return static_cast<std::size_t>(*number);
}

// Takes the first of the two names that holds a JSON number, whether integer or floating point. A
// member of another type is passed over: {"deltaY": "50", "y": 120} gives 120, and {"deltaY":
// "50"} alone gives the default.
double read_number_argument(const bj::object& arguments, std::string_view name, std::string_view fallback_name,
                            double default_value) {
  for (std::string_view each : {name, fallback_name}) {
    const bj::value* value = arguments.if_contains(each);
    if (value != nullptr && value->is_number()) return value->to_number<double>();
  }
  return default_value;
}

core::ToolFamilyRow browser_tool_family(std::shared_ptr<BrowserService> service) {
  core::ToolFamilyRow family;
  // The three names share one provider, and run_browser_tool tells them apart by name. A new tool
  // needs a row here, a definition in build_definitions and a branch there.
  for (const char* name : {kBrowserNavigateTool, kBrowserSnapshotTool, kBrowserActionTool}) {
    // Offered at every access: the tools refuse and ask by their own rules.
    family.tools.push_back(core::ToolTraits{
        .name = name, .read_only = true, .needs_approval = false, .offer = core::ToolOffer::NotInternal});
  }
  family.provider = std::make_shared<BrowserToolProvider>(std::move(service));
  return family;
}

}  // namespace brackmoor::engine::browser_unit
