/*
 * Serves the desktop's operations on a chat's shared browser, from the method name down to the
 * call on the page. A row passes its method to shared_browser_operation, which strips the prefix,
 * looks up the operation, answers the two window operations itself and sends the others through
 * the chat check to checked_operation. From there the work goes to the session helpers, to
 * run_page_step for history steps, or to direct_input for live mouse and key input. History steps
 * hold the session's gate and announce the new state; direct input takes no gate and needs the
 * chat's surface to be the one shown.
 */
#include "engine/browser/desktop_operations.h"

#include "app-core/cancel/cancel.h"
#include "app-core/core/app_core.h"
#include "browser-controller/pages/history.h"
#include "browser-controller/pages/live_input.h"
#include "browser-controller/pages/navigation.h"
#include "common/async/semaphore.h"
#include "common/text/named_values.h"
#include "common/text/text.h"
#include "engine/browser/browser_close.h"
#include "engine/browser/browser_surface.h"
#include "engine/browser/browser_tools.h"
#include "engine/browser/shared_browser_reads.h"
#include "engine/browser/window_space.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace brackmoor::engine::browser_unit {

namespace bj = boost::json;

// The helpers stand in a namespace of their own: the part's sources are
// compiled together, one unit, and other files keep helpers of their own.
namespace desktop_ops {
namespace {

using browser::BrowserController;
using browser::BrowserControllerError;
using common::CoreError;
using common::async::CancellationToken;
using common::async::Permit;

constexpr std::string_view kScreenshotSource = "shared-browser";

// Wraps a value with no chat effects; screenshot adds its one effect to the outcome afterwards.
core::HostActionOutcome answer(bj::value value) { return core::HostActionOutcome{.value = std::move(value), .effects = {}}; }

// Passes an error through unchanged and turns the object of a success into the answer's value.
Result<core::HostActionOutcome> answered(Result<bj::object> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  return answer(bj::value(std::move(*value)));
}

/// The member as a JSON number read as a double; 0 when it is missing or
/// not a number.
double number_member(const bj::object& object, std::string_view name) {
  const bj::value* member = object.if_contains(name);
  // Integers and floating-point numbers are both accepted: 12 reads as 12.0, while the string "12"
  // reads as 0. A caller can't tell a missing member from a real 0.
  return member != nullptr && member->is_number() ? member->to_number<double>() : 0.0;
}

// Null both for a missing member and for one that is not a string. The pointer reaches into
// `object`, so it is valid only while that object lives unchanged.
const bj::string* string_member(const bj::object& object, std::string_view name) {
  const bj::value* member = object.if_contains(name);
  return member != nullptr ? member->if_string() : nullptr;
}

/// A page operation's controller call: back, forward or reload.
using PageStep = std::function<Task<std::expected<void, BrowserControllerError>>(BrowserController&,
                                                                                  CancellationToken)>;

/// Back, forward or reload under the session's gate: the snapshot and the
/// page error cleared, the bounded step, "Page could not load: {}" kept on
/// failure, the page state refreshed, the snapshot cleared again and one
/// state event. Answers the state object.
Task<Result<bj::object>> run_page_step(std::shared_ptr<BrowserService> service,
                                       std::shared_ptr<SharedBrowserSession> session, PageStep step,
                                       core::CancelHandle scope) {
  // The permit is a local of this coroutine, so the gate stays taken through the step, the refresh
  // and the event, and is given back on every way out.
  Result<Permit> gate = co_await take_session_gate(*session, scope);
  if (!gate) co_return std::unexpected(std::move(gate.error()));
  // Cleared before the step, so an element reference taken on the old page is already void when
  // the page starts to change, even if the step then fails.
  clear_browser_snapshot(*session);
  // The temporary from lock() ends with this statement, so it is not held across the awaits that
  // follow.
  session->page.lock()->error.clear();

  // Adapts the step to the session call's signature and owns the callable, which has to outlive
  // this statement because the call runs it later.
  SessionOperation<void> operation = [step = std::move(step)](BrowserController& controller, CancellationToken token) {
    return step(controller, std::move(token));
  };
  Status stepped = co_await run_session_browser_call<void>(session, scope, std::move(operation));
  // A failure does not return here: the error is kept on the page first, so that the state event
  // below carries the situation to the desktop, and the caller gets the error only at the end.
  if (!stepped) {
    session->page.lock()->error = fmt::format(fmt::runtime(kPageLoadFailedText), stepped.error().text());
  }
  const bool refreshed = co_await refresh_page_state(session);
  (void)refreshed;  // the event goes whatever the refresh found
  // After this no snapshot is left on success or failure, so an element action needs a fresh one
  // before it can name an element of the page now shown.
  clear_browser_snapshot(*session);
  emit_shared_browser_state(*service, *session);
  // Returned only after the event went out, so a failed step still updates the views that listen
  // for the state.
  if (!stepped) co_return std::unexpected(std::move(stepped.error()));
  co_return shared_browser_state_value(*service, *session);
}

/// The desktop's shared browser operations, by the name after the
/// "shared-browser:" of their method.
enum class BrowserOperation : std::uint8_t {
  Layout,
  WindowSpace,
  Open,
  Navigate,
  State,
  Close,
  Input,
  Fill,
  Click,
  Press,
  Scroll,
  Back,
  Forward,
  Reload,
  Text,
  Snapshot,
  Console,
  Screenshot,
};

// The size in the type must grow with the enum. An operation left out of this table can't be
// reached by name, even if the code below handles it.
constexpr common::text::NamedValues<BrowserOperation, 18> kOperationNames{{
    {"layout", BrowserOperation::Layout},
    {"window-space", BrowserOperation::WindowSpace},
    {"open", BrowserOperation::Open},
    {"navigate", BrowserOperation::Navigate},
    {"state", BrowserOperation::State},
    {"close", BrowserOperation::Close},
    {"input", BrowserOperation::Input},
    {"fill", BrowserOperation::Fill},
    {"click", BrowserOperation::Click},
    {"press", BrowserOperation::Press},
    {"scroll", BrowserOperation::Scroll},
    {"back", BrowserOperation::Back},
    {"forward", BrowserOperation::Forward},
    {"reload", BrowserOperation::Reload},
    {"text", BrowserOperation::Text},
    {"snapshot", BrowserOperation::Snapshot},
    {"console", BrowserOperation::Console},
    {"screenshot", BrowserOperation::Screenshot},
}};

/// The operation of that name, byte for byte; none for another.
std::optional<BrowserOperation> browser_operation_named(std::string_view name) {
  return common::text::value_named(kOperationNames, name);
}

// Whatever is neither back nor forward becomes a reload, so the caller must have checked
// is_page_step first, as checked_operation does.
PageStep page_step(BrowserOperation operation) {
  if (operation == BrowserOperation::Back) return &browser::go_back;
  if (operation == BrowserOperation::Forward) return &browser::go_forward;
  return &browser::reload_page;
}

/// One live-view input on the chat's shown surface, within 3 s once the
/// browser is had; no gate, no refresh, no event.
Task<Result<core::HostActionOutcome>> direct_input(std::shared_ptr<BrowserService> service, CheckedBrowserChat chat,
                                                   bj::object args, core::CancelHandle scope) {
  std::shared_ptr<SharedBrowserSession> session = find_browser_session(*service, chat.chat_id);
  // All three must hold: the chat has a session, it is the active chat, and the surface shows this
  // very chat. With the surface on chat "a", input for chat "b" is refused even if "b" has a
  // browser open.
  if (!session || !chat.active || surface_chat(*service) != chat.chat_id) {
    co_return std::unexpected(CoreError::invalid(kDirectInputUnavailableText));
  }
  // Read before anything is changed, so malformed input leaves the snapshot as it was.
  Result<browser::SurfaceInput> input = read_surface_input(args.if_contains("input"));
  if (!input) co_return std::unexpected(std::move(input.error()));
  // A click, scroll, text or key may change the page, so the snapshot is dropped before the input
  // is sent and stays dropped if sending fails. Mere pointer moves keep it, otherwise hovering
  // would void the snapshot a model is about to act on.
  if (!std::holds_alternative<browser::SurfaceMove>(*input)) clear_browser_snapshot(*session);
  SessionOperation<void> dispatch = [input = std::move(*input)](BrowserController& controller,
                                                                CancellationToken token) {
    return browser::dispatch_surface_input(controller, input, std::move(token));
  };
  // dispatch_surface_input ends on its token at every step, and keys come
  // many a second: bounded by the token, not raced.
  const BrowserCallLimit limit{
      .limit = kDirectInputLimit, .timed_out_text = kSharedBrowserBusyText, .bound = BoundedBy::Token};
  // Uses the short limit with its own busy text, where the history steps above run under the
  // call's default limit.
  Status dispatched = co_await run_session_browser_call<void>(std::move(session), scope, std::move(dispatch), limit);
  if (!dispatched) co_return std::unexpected(std::move(dispatched.error()));
  // Success answers JSON null, as there is no new state to report.
  co_return answer(nullptr);
}

/// The page's PNG as the screenshot object with "image" and "imageRecord",
/// the capture stored as one of the chat's images and its message the one
/// chat effect.
Task<Result<core::HostActionOutcome>> screenshot(std::shared_ptr<BrowserService> service,
                                                 std::shared_ptr<SharedBrowserSession> session, std::string chat_id,
                                                 core::CancelHandle scope) {
  Result<SharedBrowserScreenshot> shot = co_await shared_browser_screenshot(service, session, scope);
  if (!shot) co_return std::unexpected(std::move(shot.error()));
  // The page's title names the stored image. It is copied out under the lock, since the page may
  // change while the capture is being stored; an untitled page gets the fixed name.
  std::string name = session->page.lock()->title;
  if (name.empty()) name = kSharedBrowserScreenshotName;
  // Built once and used twice, for the stored record and for the answer, so it is not moved into
  // the store call.
  std::string image = png_data_url(shot->png);

  // Refused once the app closes or locks: the image stays stored, only the
  // message is not added.
  Result<bj::value> record =
      co_await store_browser_capture(*service, image, std::move(name), std::string(kScreenshotSource), chat_id, scope);
  if (!record) co_return std::unexpected(std::move(record.error()));

  // Moves the object out of the shot; the PNG bytes were already turned into the data URL above.
  bj::object value = std::move(shot->value);
  value["image"] = std::move(image);
  // A copy on purpose: the record is moved into the chat message below, so it has to be placed in
  // the answer first.
  value["imageRecord"] = *record;
  core::HostActionOutcome outcome = answer(bj::value(std::move(value)));
  // The message travels as an effect of the outcome and is not written to the chat here. `chat_id`
  // may be moved now because the store call has already used it.
  outcome.effects.emplace_back(core::ChatMessageEffect{
      .chat_id = std::move(chat_id),
      .message = bj::value(browser_capture_message(kSharedBrowserCaptureText, std::move(*record)))});
  co_return outcome;
}

// These four share one path: they need the active chat and a stored snapshot, and pass their name
// on as the action.
bool is_element_action(BrowserOperation operation) {
  return operation == BrowserOperation::Fill || operation == BrowserOperation::Click ||
         operation == BrowserOperation::Press || operation == BrowserOperation::Scroll;
}

bool is_page_step(BrowserOperation operation) {
  return operation == BrowserOperation::Back || operation == BrowserOperation::Forward ||
         operation == BrowserOperation::Reload;
}

/// The operations that work on the chat's open session.
bool needs_session(BrowserOperation operation) {
  // Open and navigate are absent because they start a session when there is none, and state, close
  // and input because they are answered earlier and deal with a missing session themselves.
  return is_element_action(operation) || is_page_step(operation) || operation == BrowserOperation::Text ||
         operation == BrowserOperation::Snapshot || operation == BrowserOperation::Console ||
         operation == BrowserOperation::Screenshot;
}

/// Everything past the shared checks; `name` is the operation's as asked.
Task<Result<core::HostActionOutcome>> checked_operation(std::shared_ptr<BrowserService> service,
                                                        std::optional<BrowserOperation> operation, std::string name,
                                                        bj::object args, CheckedBrowserChat chat,
                                                        core::CancelHandle scope) {
  // An empty `operation` equals none of the values it is compared with, so an unknown name falls
  // through these branches to the refusal further down.
  if (operation == BrowserOperation::Open || operation == BrowserOperation::Navigate) {
    Result<std::shared_ptr<SharedBrowserSession>> session = co_await ensure_browser_session(service, chat.chat_id, scope);
    if (!session) co_return std::unexpected(std::move(session.error()));
    const bj::string* url = string_member(args, "url");
    // A missing, empty or non-string "url" is fine for open, which then just answers the state of
    // the session it ensured. Navigate has nowhere to go and is refused.
    if (url == nullptr || url->empty()) {
      if (operation == BrowserOperation::Navigate) co_return std::unexpected(CoreError::invalid(kEnterHttpAddressText));
      co_return answer(bj::value(shared_browser_state_value(*service, **session)));
    }
    co_return answered(
        co_await shared_browser_navigate(service, *session, std::string(*url), std::nullopt, std::move(scope)));
  }
  // Asks by chat id and does not require a session, so the state can be read before any browser
  // was opened.
  if (operation == BrowserOperation::State) {
    co_return answer(bj::value(shared_browser_state_result(*service, chat.chat_id)));
  }
  if (operation == BrowserOperation::Close) {
    // The answer is built from the chat id alone, so it reads the same whether or not a browser
    // was open.
    co_await close_chat_browser(service, chat.chat_id);
    co_return answer(bj::value(bj::object{{"open", false}, {"chatId", chat.chat_id}}));
  }
  if (operation == BrowserOperation::Input) {
    co_return co_await direct_input(service, std::move(chat), std::move(args), std::move(scope));
  }
  // Refuses unknown names, and testing for an empty `operation` first is what allows the plain
  // dereferences from here on. Layout and window-space do not get this far, as
  // shared_browser_operation answers them.
  if (!operation || !needs_session(*operation))
    co_return std::unexpected(CoreError::invalid(kUnknownBrowserOperationText));
  const bool element_action = is_element_action(*operation);
  // Checked before the session is looked up, so a chat in the background hears that it must be
  // switched to even when it has no browser. History steps and reads are allowed without being
  // active.
  if (element_action && !chat.active) co_return std::unexpected(CoreError::invalid(kSwitchToChatText));
  Result<std::shared_ptr<SharedBrowserSession>> session = require_browser_session(*service, chat.chat_id);
  if (!session) co_return std::unexpected(std::move(session.error()));

  if (element_action) {
    // The operation's name doubles as the action word, so the desktop's "fill" runs the same code
    // as a "fill" from the model's action tool.
    co_return answered(
        co_await run_shared_browser_action(service, *session, std::move(name), std::move(args), std::move(scope)));
  }
  if (is_page_step(*operation)) {
    PageStep step = page_step(*operation);
    co_return answered(co_await run_page_step(service, *session, std::move(step), std::move(scope)));
  }
  // Both names give the same answer, the full snapshot.
  if (operation == BrowserOperation::Text || operation == BrowserOperation::Snapshot) {
    co_return answered(co_await shared_browser_snapshot(service, *session, std::move(scope)));
  }
  if (operation == BrowserOperation::Console) {
    co_return answered(co_await shared_browser_console(service, *session, std::move(scope)));
  }
  // Only the screenshot is left here. An operation added to needs_session without a branch above
  // would end up as a screenshot.
  co_return co_await screenshot(service, *session, chat.chat_id, std::move(scope));
}

/// The operation names served by rows of their own; every other name takes
/// the prefix row.
constexpr std::array<std::string_view, 16> kOperationRows = {
    "shared-browser:window-space", "shared-browser:open",    "shared-browser:navigate", "shared-browser:back",
    "shared-browser:forward",      "shared-browser:reload",  "shared-browser:text",     "shared-browser:snapshot",
    "shared-browser:fill",         "shared-browser:click",   "shared-browser:press",    "shared-browser:scroll",
    "shared-browser:console",      "shared-browser:screenshot", "shared-browser:close", "shared-browser:input",
};

Task<Result<core::HostActionOutcome>> row_call(std::shared_ptr<BrowserService> service, std::string method,
                                               bj::object args, core::HostActionContext context) {
  // The service is checked on each call and not when the rows are made, so the same rows exist
  // with or without it.
  if (!service) co_return std::unexpected(CoreError::invalid(core::kCoreUnavailableText));
  co_return co_await shared_browser_operation(std::move(service), std::move(method), std::move(args),
                                              std::move(context));
}

core::HostMethodRow operation_row(std::shared_ptr<BrowserService> service, std::string_view name,
                                  core::NameMatch match) {
  core::HostMethodRow row;
  row.name = name;
  row.match = match;
  // `name` is kept as a view, so it must refer to text that outlives the row, as the constants
  // passed in do. The handler hands on the row's own name and not the one called, so the prefix
  // row passes on the bare prefix.
  row.handler = [service = std::move(service), name](bj::object args, core::HostActionContext context) {
    return row_call(service, std::string(name), std::move(args), std::move(context));
  };
  return row;
}

}  // namespace
}  // namespace desktop_ops

using namespace desktop_ops;

std::string_view shared_browser_operation_name(std::string_view method) {
  // "shared-browser:click" becomes "click", and a name without the prefix comes back unchanged.
  // The result is a view into `method` and must not outlive its text.
  if (method.starts_with(kSharedBrowserPrefix)) method.remove_prefix(kSharedBrowserPrefix.size());
  return method;
}

namespace {

/// One kind of direct input: its "type" and how the rest of the input
/// reads, given its position.
struct SurfaceInputRow {
  // Compared byte for byte with the input's "type".
  std::string_view type;
  Result<browser::SurfaceInput> (*read)(const bj::object& input, double x, double y);
};

Result<browser::SurfaceInput> read_move(const bj::object&, double x, double y) {
  return browser::SurfaceMove{.x = x, .y = y};
}

Result<browser::SurfaceInput> read_click(const bj::object& object, double x, double y) {
  const bj::value* button = object.if_contains("button");
  const bj::value* count = object.if_contains("clickCount");
  // Only the integer 2 makes a double click, in either integer form the JSON value may hold. 1, 3,
  // 2.0 or a missing count all give a single click.
  const bool twice = count != nullptr &&
                     ((count->is_int64() && count->get_int64() == 2) || (count->is_uint64() && count->get_uint64() == 2));
  return browser::SurfaceClick{.x = x,
                               .y = y,
                               .button = button != nullptr && is_right_button(*button) ? browser::MouseButton::Right
                                                                                       : browser::MouseButton::Left,
                               .click_count = static_cast<std::uint8_t>(twice ? 2 : 1)};
}

Result<browser::SurfaceInput> read_scroll(const bj::object& object, double x, double y) {
  // A missing delta means no movement on that axis; the 600 default of the model's scroll does not
  // apply to direct input.
  return browser::SurfaceScroll{
      .x = x, .y = y, .delta_x = number_member(object, "deltaX"), .delta_y = number_member(object, "deltaY")};
}

Result<browser::SurfaceInput> read_text(const bj::object& object, double, double) {
  const bj::string* text = string_member(object, "text");
  // The limit counts Unicode characters and not bytes, so accented or non-Latin text gets the same
  // room as ASCII. Text that is empty or too long is refused whole, not cut.
  if (text == nullptr || text->empty() || common::text::count_scalars(*text) > kMaxDirectTextChars) {
    return std::unexpected(CoreError::invalid(kInvalidBrowserTextText));
  }
  return browser::SurfaceText{.text = std::string(*text)};
}

Result<browser::SurfaceInput> read_key(const bj::object& object, double, double) {
  const bj::string* key = string_member(object, "key");
  // Unlike the text above, the chord is limited in bytes. Only its length is checked here; whether
  // it names a real key is not decided at this point.
  if (key == nullptr || key->empty() || key->size() > kMaxDirectKeyBytes) {
    return std::unexpected(CoreError::invalid(kInvalidBrowserKeyText));
  }
  return browser::SurfaceKey{.chord = std::string(*key)};
}

// A new kind of input needs its reader and a row here; a type found in no row is refused as
// unknown.
constexpr std::array<SurfaceInputRow, 5> kSurfaceInputs{{{"move", read_move},
                                                         {"click", read_click},
                                                         {"scroll", read_scroll},
                                                         {"text", read_text},
                                                         {"key", read_key}}};

}  // namespace

Result<browser::SurfaceInput> read_surface_input(const bj::value* input) {
  // Stands in for an input that is missing or no object, so the reads below need no null checks.
  // Having no "type", it ends in the same refusal as an unknown kind.
  static const bj::object kEmpty;
  const bj::object* given = input != nullptr ? input->if_object() : nullptr;
  const bj::object& object = given != nullptr ? *given : kEmpty;
  // Read before the type is known because three of the five kinds use the position. Text and key
  // ignore it, so they may leave it out.
  const double x = number_member(object, "x");
  const double y = number_member(object, "y");
  const bj::string* type = string_member(object, "type");
  if (type == nullptr) return std::unexpected(CoreError::invalid(kUnknownBrowserInputText));
  for (const SurfaceInputRow& row : kSurfaceInputs) {
    if (row.type == std::string_view(*type)) return row.read(object, x, y);
  }
  return std::unexpected(CoreError::invalid(kUnknownBrowserInputText));
}

Task<Result<core::HostActionOutcome>> shared_browser_operation(std::shared_ptr<BrowserService> service,
                                                               std::string method, bj::object args,
                                                               core::HostActionContext context) {
  // An owning copy, since `name` is moved on to checked_operation and has to outlive the view that
  // the strip returns.
  std::string name(shared_browser_operation_name(method));
  const std::optional<BrowserOperation> operation = browser_operation_named(name);
  // Answered before the shared chat check below; the chat id is handed to the layout call as it
  // came.
  if (operation == BrowserOperation::Layout) {
    co_return answered(co_await layout_browser_surface(service, std::move(args), context.chat_id));
  }
  if (operation == BrowserOperation::WindowSpace) {
    // Window space skips the chat check, so the app's availability has to be tested here on its
    // own.
    if (Status available = ensure_app_available(*service); !available) {
      co_return std::unexpected(std::move(available.error()));
    }
    const bj::value* expanded = args.if_contains("expanded");
    // Only a JSON true expands. A missing member, the string "true" or the number 1 all count as
    // false.
    const bool expand = expanded != nullptr && expanded->is_bool() && expanded->get_bool();
    Result<bj::value> spaced = co_await expand_window_space(std::move(service), std::move(context.scope), expand);
    if (!spaced) co_return std::unexpected(std::move(spaced.error()));
    co_return answer(std::move(*spaced));
  }
  // From here on an operation works for a checked chat. An unknown name passes through this check
  // too, so a refusal of the chat comes before the one for the name.
  Result<CheckedBrowserChat> chat = check_shared_browser_call(*service, context.chat_id);
  if (!chat) co_return std::unexpected(std::move(chat.error()));
  co_return co_await checked_operation(std::move(service), operation, std::move(name), std::move(args),
                                       std::move(*chat), std::move(context.scope));
}

std::vector<core::HostMethodRow> shared_browser_operation_rows(std::shared_ptr<BrowserService> service) {
  std::vector<core::HostMethodRow> rows;
  // Each row takes its own share of the service, so the rows keep it alive as long as they are
  // registered.
  for (std::string_view name : kOperationRows) rows.push_back(operation_row(service, name, core::NameMatch::Exact));
  // A name of no row of its own, "shared-browser:" alone included: the
  // shared checks, then the unknown operation.
  rows.push_back(operation_row(service, kSharedBrowserPrefix, core::NameMatch::Prefix));
  return rows;
}

}  // namespace brackmoor::engine::browser_unit
