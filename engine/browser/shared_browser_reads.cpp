/*
 * Reads and navigates a session's live page, racing controller calls against a deadline and a
 * stop. A snapshot, screenshot, console read or navigation first takes the session's one-permit
 * gate, then makes its controller call, and checks again that the app is neither closing nor
 * locked before it answers. What it learns goes into the session's page state and stored snapshot,
 * from which state events are built. A navigation also asks for permission first and refreshes the
 * page state afterwards. The controller functions arrive as a table, so these flows do not name
 * them.
 */
#include "engine/browser/shared_browser_reads.h"

#include "app-core/core/app_core.h"
#include "app-core/core/approvals.h"
#include "browser-controller/launch/owned_browser.h"
#include "browser-controller/pages/navigation.h"
#include "common/text/base64.h"
#include "common/text/ids.h"
#include "common/text/time.h"
#include "engine/browser/open_browsers.h"
#include "services/lock/app_lock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <exception>

namespace brackmoor::engine::browser_unit {

namespace bj = boost::json;
using browser::BrowserControllerError;
using common::async::CancellationToken;
using common::async::Permit;
using std::chrono::steady_clock;

namespace detail {

// A controller without an owned browser counts as closed. One that has an owned browser but no
// connection object counts as open; otherwise the connection's client decides, by whether it has
// recorded an end.
bool controller_closed(const browser::BrowserController& controller) {
  if (!controller.owned) return true;
  const std::shared_ptr<browser::SharedBrowser>& connection = controller.owned->browser;
  return connection && connection->client.ended().has_value();
}

// Answers only how the wait ended; the operation's own result has to be kept elsewhere by whoever
// made it. If the scope is already stopped or the deadline has passed on entry, the operation is
// never awaited, but its token is still cancelled so that work listening to it hears.
Task<BoundedEnd> race_bounded(core::CancelHandle scope, steady_clock::time_point deadline, Task<void> operation,
                              CancellationToken token, BoundedBy bound) {
  if (!scope.is_cancelled() && steady_clock::now() < deadline) {
    // The scope's cancellation and the deadline's timer both cancel the
    // operation's token, then a token of the wait's own that a race waits
    // for: two coroutines a raced call, none for one bounded by its token.
    const CancellationToken stop;
    // Captures copies of both tokens, because the timer's handler can still run after this
    // coroutine has finished.
    const auto end_wait = [stop, token] {
      token.cancel();
      stop.cancel();
    };
    const common::async::CancelRegistration by_scope = scope.on_cancel(end_wait);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    // Cancelling the timer below also runs this handler, with an error set. Without the test, an
    // operation that finished in time would have its token cancelled afterwards, and
    // refresh_page_state uses one token for two calls in a row.
    timer.async_wait([end_wait](const boost::system::error_code& error) {
      if (!error) end_wait();
    });
    // Bounded by its token, the operation is awaited until it returns by itself, so the wait can
    // outlast the deadline by as long as the operation takes to notice. In the other case the race
    // ends as soon as `stop` is cancelled.
    if (bound == BoundedBy::Token) {
      co_await std::move(operation);
    } else {
      Task<bool> stopping = stop.wait_quietly();
      const bool finished = co_await common::async::detail::first_or_stop(std::move(operation), std::move(stopping));
      (void)finished;  // judged below, in the fixed order, whoever won
    }
    timer.cancel();
  } else {
    token.cancel();
  }
  // The end is judged from the scope and the clock, not from who won. With a limit of 10 seconds,
  // an operation that finishes after 10.1 is TimedOut even though it has a result; if the scope
  // was stopped as well, the answer is Stopped.
  if (scope.is_cancelled()) co_return BoundedEnd::Stopped;
  if (steady_clock::now() >= deadline) co_return BoundedEnd::TimedOut;
  co_return BoundedEnd::Done;
}

}  // namespace detail

namespace reads {
namespace {

/// `operation` of the page automation on `controller`, bounded.
template <class T, class Operation>
Task<BoundedOutcome<T>> bounded_page_call(Operation operation, core::CancelHandle scope, steady_clock::duration limit,
                                          browser::BrowserController& controller, CancellationToken token) {
  // The call and its bound share one token, so when the limit passes the controller call itself is
  // told to stop.
  Task<std::expected<T, BrowserControllerError>> call = operation(controller, token);
  co_return co_await bounded_browser_call<T>(std::move(scope), limit, std::move(call), std::move(token));
}

}  // namespace
}  // namespace reads

// This and the three functions after it are not coroutines: they pass a controller function on and
// return the task. The task refers to `controller` without owning it, so the controller has to
// outlive the task.
Task<BoundedOutcome<browser::PageObservation>> observe_page_bounded(core::CancelHandle scope,
                                                                    steady_clock::duration limit,
                                                                    browser::BrowserController& controller,
                                                                    CancellationToken token) {
  return reads::bounded_page_call<browser::PageObservation>(&browser::observe_page, std::move(scope), limit, controller,
                                                            std::move(token));
}

Task<BoundedOutcome<bj::object>> read_frame_tree_bounded(core::CancelHandle scope, steady_clock::duration limit,
                                                         browser::BrowserController& controller,
                                                         CancellationToken token) {
  return reads::bounded_page_call<bj::object>(&browser::read_frame_tree, std::move(scope), limit, controller,
                                              std::move(token));
}

Task<BoundedOutcome<std::vector<browser::ConsoleEntry>>> page_console_bounded(core::CancelHandle scope,
                                                                              steady_clock::duration limit,
                                                                              browser::BrowserController& controller,
                                                                              CancellationToken token) {
  return reads::bounded_page_call<std::vector<browser::ConsoleEntry>>(
      &browser::current_page_console_entries, std::move(scope), limit, controller, std::move(token));
}

Task<BoundedOutcome<browser::PageScreenshot>> capture_screenshot_bounded(core::CancelHandle scope,
                                                                         steady_clock::duration limit,
                                                                         browser::BrowserController& controller,
                                                                         CancellationToken token) {
  return reads::bounded_page_call<browser::PageScreenshot>(&browser::capture_page_screenshot, std::move(scope), limit,
                                                           controller, std::move(token));
}

namespace reads {
namespace {

// Leaves out the controller's element reference, so that stays inside the engine.
bj::object element_summary(const browser::ActionableElement& element) {
  bj::object summary;
  summary["role"] = element.role;
  summary["name"] = element.name;
  summary["value"] = element.value;
  summary["disabled"] = element.disabled;
  return summary;
}

}  // namespace
}  // namespace reads

// Numbers the elements from `base` + 1: with a base of 40, the third element is "e43". With a base
// of 0, "e1" stands for the first stored reference, so the order here must stay the same as in
// StoredSnapshot::references.
bj::array element_summaries(const std::vector<browser::ActionableElement>& elements, std::size_t base) {
  bj::array summaries;
  summaries.reserve(elements.size());
  for (std::size_t at = 0; at < elements.size(); ++at) {
    bj::object summary;
    summary["ref"] = "e" + std::to_string(base + at + 1);
    // The temporary object lives for the whole loop, so its values can be moved out. "ref" was
    // added before them and therefore comes first.
    for (auto& member : reads::element_summary(elements[at])) summary.emplace(member.key(), std::move(member.value()));
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

// Without "ref", an entry can be matched to its element only by its position in the list.
bj::array inspector_element_summaries(const std::vector<browser::ActionableElement>& elements) {
  bj::array summaries;
  summaries.reserve(elements.size());
  for (const browser::ActionableElement& element : elements) summaries.push_back(reads::element_summary(element));
  return summaries;
}

// The match is exact: null, a number or "Right" all count as not the right button.
bool is_right_button(const bj::value& button) { return button.is_string() && button.get_string() == "right"; }

// Gives access to the session's browser, or a BrowserUse whose controller is null when there is no
// browser or it has closed; callers must test for that. The controller pointer leads into the
// session's OpenBrowser, so the session has to be kept alive while it is used, and the permit
// keeps a close waiting.
Task<BrowserUse> use_session_browser(std::shared_ptr<SharedBrowserSession> session) {
  BrowserUse use;
  // A child token: a limit that cancels this operation leaves the session's own token alone, while
  // cancelling the session reaches the operation.
  use.token = session->token.child();
  const std::shared_ptr<OpenBrowser> open = session->browser;
  if (!open) co_return use;
  Task<Permit> waiting = open->use.acquire();
  use.permit = co_await std::move(waiting);
  // The close cancels the browser's operations before it waits for their
  // permits; this operation must hear it too.
  use.close_link = open->operations.on_cancel([token = use.token] { token.cancel(); });
  // Looked at only once the permit is held, because the browser may have closed during the wait
  // for it.
  if (!detail::controller_closed(open->controller)) use.controller = &open->controller;
  co_return use;
}

// The table is static, so the reference stays valid in coroutines that hold it across their waits.
const BrowserPageCalls& controller_page_calls() {
  static const BrowserPageCalls calls{.observe = &browser::observe_page,
                                      .screenshot = &browser::capture_page_screenshot,
                                      .console = &browser::current_page_console_entries,
                                      .navigation = &browser::read_page_navigation,
                                      .navigate = &browser::navigate_page};
  return calls;
}

// Reads the size from a PNG's first chunk: after the 8-byte signature and the chunk's 8 bytes of
// length and type, the width is at byte 16 and the height at byte 20, both big-endian. Bytes 00 00
// 05 00 give 1280. A word that does not fit in the data reads as 0, so 22 bytes give a width but a
// height of 0.
browser::PngHeader png_size(std::span<const std::uint8_t> png) {
  const auto word_at = [&png](std::size_t at) -> std::uint32_t {
    if (png.size() < at + 4) return 0;
    // Widened before shifting: a byte of 0x80 or more, promoted to a signed int, would be shifted
    // into the sign bit.
    return static_cast<std::uint32_t>(png[at]) << 24 | static_cast<std::uint32_t>(png[at + 1]) << 16 |
           static_cast<std::uint32_t>(png[at + 2]) << 8 | static_cast<std::uint32_t>(png[at + 3]);
  };
  return browser::PngHeader{.width = word_at(16), .height = word_at(20)};
}

std::string png_data_url(std::span<const std::uint8_t> png) {
  return "data:image/png;base64," + common::text::base64_encode(png);
}

bj::array console_entries_to_json(const std::vector<browser::ConsoleEntry>& entries) {
  // The last millisecond of the year 9999: later times have no RFC 3339 text.
  constexpr std::uint64_t kLatestWrittenMs = 253'402'300'799'999;
  bj::array list;
  list.reserve(entries.size());
  for (const browser::ConsoleEntry& entry : entries) {
    bj::object item;
    item["level"] = entry.level;
    item["message"] = entry.message;
    item["source"] = entry.source;
    // Both branches are wrapped as JSON values because the conditional needs one common type. An
    // entry without a line gets null.
    item["line"] = entry.line ? bj::value(*entry.line) : bj::value(nullptr);
    // The limit is tested before the cast, so the value always fits a signed 64-bit integer. One
    // millisecond past the limit, 253402300800000, is written as null.
    item["at"] = entry.at_ms <= kLatestWrittenMs
                     ? bj::value(common::text::format_rfc3339_ms(static_cast<std::int64_t>(entry.at_ms)))
                     : bj::value(nullptr);
    list.push_back(std::move(item));
  }
  return list;
}

namespace reads {
namespace {

// Having nobody to ask counts as a refusal: with no requester, and either no core cell or no
// running core, the answer is false and not an error.
Task<bool> ask_for_preview(std::shared_ptr<core::ApprovalRequester> requester,
                           std::shared_ptr<core::CoreHandleCell> cell, browser::PreviewApproval question,
                           CancellationToken cancel) {
  bj::object request{
      {"chatId", question.chat_id}, {"title", question.title}, {"detail", question.detail}, {"path", question.path}};
  if (requester) {
    Task<bool> asked = requester->request_approval(std::move(request), std::move(cancel));
    co_return co_await std::move(asked);
  }
  if (!cell) co_return false;
  Result<std::shared_ptr<core::AppCore>> app = cell->application_core();
  if (!app) co_return false;
  Task<bool> asked = core::request_approval(std::move(*app), std::move(request), std::move(cancel));
  co_return co_await std::move(asked);
}

/// The approval question of a local preview a model's navigation asks: the
/// call's own approval requester, else the core's approval through the
/// service's core cell. None without a tool call: the desktop asks nothing.
std::optional<browser::AuthorizeCaller> navigation_caller(const BrowserService& service,
                                                          const std::optional<core::ToolCallContext>& context,
                                                          const core::CancelHandle& scope) {
  if (!context) return std::nullopt;
  return tool_preview_caller(*context, scope, service.parts.core_cell);
}

/// A read's controller call; its result is dropped when the app began
/// closing or was locked meanwhile.
template <class T>
Task<Result<T>> checked_read(std::shared_ptr<BrowserService> service, std::shared_ptr<SharedBrowserSession> session,
                             core::CancelHandle scope, SessionOperation<T> operation) {
  // The service is held by shared pointer, so it can still be asked after the wait. A failed call
  // returns first, which keeps its own error from being replaced by the closing or locked text.
  Result<T> read = co_await run_session_browser_call<T>(std::move(session), scope, std::move(operation));
  if (!read) co_return read;
  if (Status available = ensure_app_available(*service); !available) {
    co_return std::unexpected(std::move(available.error()));
  }
  co_return read;
}

// Covers each field of BrowserPageState. A field added there must be added here too, or
// refresh_page_state will not report its change.
bool same_page_state(const BrowserPageState& a, const BrowserPageState& b) {
  return a.url == b.url && a.title == b.title && a.tab == b.tab && a.error == b.error &&
         a.console_count == b.console_count && a.loading == b.loading && a.can_go_back == b.can_go_back &&
         a.can_go_forward == b.can_go_forward;
}

}  // namespace
}  // namespace reads

browser::AuthorizeCaller tool_preview_caller(const core::ToolCallContext& context, core::CancelHandle scope,
                                             std::shared_ptr<core::CoreHandleCell> cell) {
  browser::AuthorizeCaller caller;
  caller.chat_id = context.scope.chat_id;
  caller.path = context.scope.project_path;
  caller.access = context.scope.access;
  caller.cancel = std::move(scope);
  // The requester and the cell are copied, so the caller does not depend on `context` living on.
  // The lambda is a plain function that hands copies to the coroutine; were it a coroutine itself,
  // its captures would be lost if the lambda were destroyed before the task ended.
  caller.request_approval = [requester = context.request_approval, cell = std::move(cell)](
                                browser::PreviewApproval question, CancellationToken cancel) {
    return reads::ask_for_preview(requester, cell, std::move(question), std::move(cancel));
  };
  return caller;
}

// Both gates look at the service when they are called, so a lock or a shutdown that comes during
// an authorization is seen. They hold the service by reference, and it must outlive them.
browser::AppGates browser_app_gates(const BrowserService& service) {
  return {.closing = [&service] { return service.closing.load(); },
          .lock_refusal = [&service]() -> std::optional<std::string> {
            if (!browser_app_locked(service)) return std::nullopt;
            return std::string(services::kAppLockedText);
          }};
}

// A stop while waiting in line gives an error instead of a permit. The gate is held for as long as
// the returned permit lives, so callers keep it in a local until they finish.
Task<Result<Permit>> take_session_gate(SharedBrowserSession& session, const core::CancelHandle& scope) {
  Task<Permit> waiting = session.gate.acquire();
  co_return co_await core::run_until_cancelled(scope, std::move(waiting));
}

Task<Result<bj::object>> shared_browser_snapshot(std::shared_ptr<BrowserService> service,
                                                 std::shared_ptr<SharedBrowserSession> session,
                                                 core::CancelHandle scope, const BrowserPageCalls& calls) {
  Result<Permit> gate = co_await take_session_gate(*session, scope);
  if (!gate) co_return std::unexpected(std::move(gate.error()));
  Result<browser::PageObservation> seen =
      co_await reads::checked_read<browser::PageObservation>(service, session, scope, calls.observe);
  if (!seen) co_return std::unexpected(std::move(seen.error()));
  const browser::ObservationData& page = seen->data;
  // A blank or non-web page is refused before anything is stored, so an earlier snapshot stays in
  // place.
  if (!page.url.starts_with("http://") && !page.url.starts_with("https://")) {
    co_return std::unexpected(CoreError::invalid(kWaitForPageText));
  }

  StoredSnapshot stored{.snapshot_id = common::text::new_uuid_v4(),
                        .page_id = seen->tab_id,
                        .references = {},
                        .revision = seen->revision};
  stored.references.reserve(page.elements.size());
  // Kept in the order in which element_summaries numbers the elements, so "e3" in the answer is
  // references[2] here.
  for (const browser::ActionableElement& element : page.elements) stored.references.push_back(element.reference);
  // Copied now, because `stored` is moved into the session on the next line and the answer needs
  // the id as well.
  const std::string snapshot_id = stored.snapshot_id;
  *session->snapshot.lock() = std::move(stored);
  // Sent after the snapshot is stored, so that the event carries the new id, and after its lock is
  // released, since building the state takes that lock again.
  emit_shared_browser_state(*service, *session);

  bj::object answer;
  answer["title"] = page.title;
  answer["url"] = page.url;
  answer["text"] = page.text;
  answer["elements"] = element_summaries(page.elements);
  answer["limitations"] = kSnapshotLimitationsText;
  // Judged by size alone: text that just reaches the limit is reported as clipped, even if the
  // page ended there.
  answer["textClipped"] = page.text.size() >= kClippedTextBytes;
  answer["chatId"] = session->chat_id;
  answer["snapshotId"] = snapshot_id;
  answer["untrusted"] = true;
  answer["source"] = kSharedBrowserSource;
  co_return answer;
}

Task<Result<SharedBrowserScreenshot>> shared_browser_screenshot(std::shared_ptr<BrowserService> service,
                                                                std::shared_ptr<SharedBrowserSession> session,
                                                                core::CancelHandle scope,
                                                                const BrowserPageCalls& calls) {
  Result<Permit> gate = co_await take_session_gate(*session, scope);
  if (!gate) co_return std::unexpected(std::move(gate.error()));
  Result<browser::PageScreenshot> shot =
      co_await reads::checked_read<browser::PageScreenshot>(service, session, scope, calls.screenshot);
  if (!shot) co_return std::unexpected(std::move(shot.error()));
  // Measured before the bytes are moved into the answer on the next line.
  const browser::PngHeader size = png_size(shot->png);
  SharedBrowserScreenshot answer{.value = shared_browser_state_value(*service, *session), .png = std::move(shot->png)};
  answer.value["width"] = size.width;
  answer.value["height"] = size.height;
  answer.value["untrusted"] = true;
  co_return answer;
}

Task<Result<bj::object>> shared_browser_console(std::shared_ptr<BrowserService> service,
                                                std::shared_ptr<SharedBrowserSession> session, core::CancelHandle scope,
                                                const BrowserPageCalls& calls) {
  Result<Permit> gate = co_await take_session_gate(*session, scope);
  if (!gate) co_return std::unexpected(std::move(gate.error()));
  Result<std::vector<browser::ConsoleEntry>> entries =
      co_await reads::checked_read<std::vector<browser::ConsoleEntry>>(service, session, scope, calls.console);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  // Stored before the state is built, so that "consoleCount" matches "entries": three entries give
  // 3. The lock ends with this statement, and the next one can take it again.
  session->page.lock()->console_count = entries->size();
  bj::object answer = shared_browser_state_value(*service, *session);
  answer["entries"] = console_entries_to_json(*entries);
  answer["untrusted"] = true;
  co_return answer;
}

Task<Result<bj::object>> shared_browser_navigate(std::shared_ptr<BrowserService> service,
                                                 std::shared_ptr<SharedBrowserSession> session, std::string url,
                                                 std::optional<core::ToolCallContext> context, core::CancelHandle scope,
                                                 const BrowserPageCalls& calls) {
  Result<Permit> gate = co_await take_session_gate(*session, scope);
  if (!gate) co_return std::unexpected(std::move(gate.error()));

  // Asked with the gate held: a second navigation waits for the answer.
  std::optional<browser::AuthorizeCaller> caller = reads::navigation_caller(*service, context, scope);
  browser::AppGates gates = browser_app_gates(*service);
  std::shared_ptr<browser::UrlPolicy> policy = session->policy;
  // A copy, because `url` is needed again for the navigation after this one has been moved away.
  std::string address = url;
  Status authorized = co_await browser::authorize_browser_url(std::move(policy), std::move(address), std::move(caller),
                                                              std::move(gates));
  // A refusal leaves before any state is touched: the page keeps its snapshot and its last error,
  // and no event is sent.
  if (!authorized) co_return std::unexpected(std::move(authorized.error()));

  // Dropped before the load starts, so that no element action can refer to the old page's snapshot
  // while the new page loads.
  clear_browser_snapshot(*session);
  {
    auto page = session->page.lock();
    page->error.clear();
    page->loading = true;
  }
  emit_shared_browser_state(*service, *session);

  SessionOperation<void> navigate = [navigate = calls.navigate, url](browser::BrowserController& controller,
                                                                     CancellationToken token) {
    return navigate(controller, url, std::move(token));
  };
  // A failure is not returned at once: "loading" must first be set back and the error recorded, or
  // the window would go on showing a page that loads.
  Status navigated = co_await run_session_browser_call<void>(session, scope, std::move(navigate));
  {
    auto page = session->page.lock();
    page->loading = false;
    if (!navigated) page->error = fmt::format(fmt::runtime(kPageLoadFailedText), navigated.error().text());
  }
  const bool refreshed = co_await refresh_page_state(session, calls);
  (void)refreshed;  // the event goes whatever the refresh found
  // Done without a condition, since refresh_page_state drops a snapshot only when the address or
  // tab differs, and not at all when its read fails.
  clear_browser_snapshot(*session);
  emit_shared_browser_state(*service, *session);

  // The window has been told by now. The navigation's own error is returned ahead of a closing or
  // locked app.
  if (!navigated) co_return std::unexpected(std::move(navigated.error()));
  if (Status available = ensure_app_available(*service); !available) {
    co_return std::unexpected(std::move(available.error()));
  }
  co_return shared_browser_state_value(*service, *session);
}

// Reads the current page and its console and writes both into the session's page state. True means
// that something changed; false means either no change or that the page could not be read, so a
// caller cannot tell those two apart.
Task<bool> refresh_page_state(std::shared_ptr<SharedBrowserSession> session, const BrowserPageCalls& calls) {
  Task<BrowserUse> waiting = use_session_browser(session);
  std::optional<BrowserUse> use = co_await common::async::with_timeout(std::move(waiting), kRefreshAccessLimit);
  // Empty when no permit came within the limit; the null controller means there is no open
  // browser. Both leave the page state as it was.
  if (!use || use->controller == nullptr) co_return false;

  // Bounded like every call, under a scope nobody stops: a late read has
  // its token cancelled, so it sends nothing more.
  const core::CancelHandle unstopped;
  Task<std::expected<browser::PageNavigation, BrowserControllerError>> reading =
      calls.navigation(*use->controller, use->token);
  BoundedOutcome<browser::PageNavigation> navigation = co_await bounded_browser_call<browser::PageNavigation>(
      unstopped, kRefreshNavigationLimit, std::move(reading), use->token);
  // The end is tested first, and the result is looked at only for a call that is Done. Without the
  // navigation details nothing is written, not even the console count.
  if (navigation.end != BoundedEnd::Done || !*navigation.result) co_return false;
  Task<std::expected<std::vector<browser::ConsoleEntry>, BrowserControllerError>> counting =
      calls.console(*use->controller, use->token);
  BoundedOutcome<std::vector<browser::ConsoleEntry>> console =
      co_await bounded_browser_call<std::vector<browser::ConsoleEntry>>(unstopped, kRefreshConsoleLimit,
                                                                        std::move(counting), use->token);
  // Gives the permit back before the state is written, so a waiting close is held up no longer
  // than the controller calls need. The results are held separately and stay valid.
  use.reset();

  const browser::PageNavigation& read = **navigation.result;
  bool changed = false;
  {
    auto page = session->page.lock();
    // Compared at the end to find out whether anything changed. "loading" and the error are not
    // written here, so they cannot cause a difference.
    const BrowserPageState before = *page;
    // Inside the page-state lock: nobody may see the new page beside the
    // old page's snapshot.
    if (read.url != page->url || read.page_id != page->tab) clear_browser_snapshot(*session);
    page->url = read.url;
    page->title = read.title;
    page->tab = read.page_id;
    page->can_go_back = read.can_go_back;
    page->can_go_forward = read.can_go_forward;
    // A console read that failed or ran late keeps the earlier count, while the new address and
    // title still go in.
    if (console.end == BoundedEnd::Done && *console.result) page->console_count = (*console.result)->size();
    changed = !reads::same_page_state(before, *page);
  }
  co_return changed;
}

}  // namespace brackmoor::engine::browser_unit
