/*
 * Runs one named page operation on an open browser and answers in JSON. run_browser_page_op takes
 * the browser's use permit, checks that the controller is still owned and gathers what the
 * operation needs into a PageCall; run_op then picks the handler by the "op" text. Malformed
 * arguments become an "invalid" error, while failures from the controller become a "service" error
 * carrying their text. What outlives a call here is the map of running screencasts, at most one
 * for each session name, from which an entry must be taken out before it is stopped.
 */
#include "engine/browser_test/browser_page_method.h"

#include "browser-controller/launch/browser_controller_error.h"
#include "browser-controller/pages/controller_pages.h"
#include "browser-controller/pages/controller_state.h"
#include "browser-controller/pages/element_actions.h"
#include "browser-controller/pages/history.h"
#include "browser-controller/pages/key_chords.h"
#include "browser-controller/pages/live_input.h"
#include "browser-controller/pages/navigation.h"
#include "browser-controller/pages/observation.h"
#include "browser-controller/pages/page_registry.h"
#include "browser-controller/pages/page_reads.h"
#include "browser-controller/pages/screencast.h"
#include "browser-controller/pages/screenshot.h"
#include "common/async/guarded.h"
#include "common/async/race.h"
#include "common/async/timeouts.h"
#include "common/text/base64.h"
#include "engine/browser/open_browsers.h"

#include <boost/json/array.hpp>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

namespace brackmoor::engine {

// Running screencasts by session name. The map owns each session, so whoever moves one out has to
// stop it. The lock is held just for the map access and let go before stopping is awaited.
// std::less<> allows lookups by string view without building a string.
struct BrowserPageScreencasts {
  common::async::Guarded<std::map<std::string, browser::ScreencastSession, std::less<>>> running;
};

namespace {

namespace bj = boost::json;
using browser::BrowserController;
using browser::BrowserControllerError;
using common::CoreError;
using common::Result;
using common::async::CancellationToken;
using common::async::Task;
// Result of a controller call. Its error type differs from the one callers of this unit get, so
// handlers pass it through refusal() before returning.
template <class T>
using Step = std::expected<T, BrowserControllerError>;

constexpr const char* kUnknownOpText = "op must name a page operation.";
constexpr const char* kBadArgumentText = "The page operation's arguments are not valid.";
/// The first frame of a screencast: its still frame within 5 s, 2 s more for the events.
constexpr std::chrono::seconds kFirstFrameLimit{7};

/// What one operation works with.
struct PageCall {
  // The references point at things kept alive by run_browser_page_op, whose frame also holds this
  // struct. Handlers may use them across waits because that coroutine awaits them to the end.
  BrowserController& controller;
  BrowserPageScreencasts& screencasts;
  // Key into the screencast map. It is empty when the arguments name no session, so such calls
  // share one entry.
  std::string session;
  const bj::object& args;
  CancellationToken token;
};

using Outcome = Result<core::HostActionOutcome>;

Outcome answer(bj::value value) {
  core::HostActionOutcome outcome;
  outcome.value = std::move(value);
  return outcome;
}

// Keeps just the error's text; any finer kind the controller error has is not passed on.
Outcome refusal(const BrowserControllerError& error) { return std::unexpected(CoreError::service(error.text())); }

Outcome bad_argument() { return std::unexpected(CoreError::invalid(kBadArgumentText)); }

// A missing key and a value of another type look the same to the caller: {"url": 5} is refused
// just like {}.
std::optional<std::string> text_arg(const bj::object& args, std::string_view key) {
  const bj::value* value = args.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

// Takes integers as well as doubles. Callers that add value_or(0) therefore read a missing or
// non-numeric value as 0.
std::optional<double> number_arg(const bj::object& args, std::string_view key) {
  const bj::value* value = args.if_contains(key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->to_number<double>();
}

// Boost.JSON parses a small whole number as a signed integer and uses the unsigned kind for values
// beyond the signed range, so both are read. -1 gives an empty result, and so does 3.0, which is
// held as a double.
std::optional<std::uint64_t> count_arg(const bj::object& args, std::string_view key) {
  const bj::value* value = args.if_contains(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) return value->get_uint64();
  if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
  return std::nullopt;
}

// The "line" key is written even when the entry has no line; its value is then null.
bj::object entry_json(const browser::ConsoleEntry& entry) {
  return bj::object{{"level", entry.level},
                    {"message", entry.message},
                    {"source", entry.source},
                    {"line", entry.line ? bj::value(*entry.line) : bj::value(nullptr)},
                    {"at_ms", entry.at_ms}};
}

bj::object entries_json(const std::vector<browser::ConsoleEntry>& entries) {
  bj::array list;
  for (const auto& entry : entries) list.push_back(entry_json(entry));
  return bj::object{{"entries", std::move(list)}};
}

/// The selected page's state: its id, the current history entry's address
/// and title, whether it is still loading, and where history can go.
Task<Outcome> page_state(PageCall& call) {
  Step<browser::PageNavigation> read = co_await browser::read_page_navigation(call.controller, call.token);
  if (!read) co_return refusal(read.error());
  bool loading = false;
  {
    // The lock covers just this lookup and is released before the answer is built. The page may
    // have gone since its navigation was read; no entry is found then and loading stays false.
    auto guard = co_await browser::lock_controller_state(call.controller, call.token);
    if (!guard) co_return refusal(guard.error());
    if (const browser::PageEntry* entry = browser::find_page_entry(**guard, read->page_id)) {
      loading = entry->navigation_pending;
    }
  }
  co_return answer(bj::object{{"pageId", read->page_id},
                              {"url", read->url},
                              {"title", read->title},
                              {"loading", loading},
                              {"canGoBack", read->can_go_back},
                              {"canGoForward", read->can_go_forward}});
}

/// A step that yields nothing, then the page's state.
Task<Outcome> then_state(PageCall& call, Task<Step<void>> step) {
  // The state is read only once the step has succeeded, so the answer describes the page after the
  // step. If the step fails, its error is returned and no state is read.
  Step<void> done = co_await std::move(step);
  if (!done) co_return refusal(done.error());
  co_return co_await page_state(call);
}

// For operations with nothing to report: success is an empty object, so the caller can still tell
// it from an error.
Task<Outcome> done_or_refused(Task<Step<void>> step) {
  Step<void> done = co_await std::move(step);
  if (!done) co_return refusal(done.error());
  co_return answer(bj::object());
}

Task<Outcome> list_pages(PageCall& call) {
  // The guard lives until the answer is built, so the page list and the selected id come from the
  // same locked state.
  auto guard = co_await browser::lock_refreshed_state(call.controller, call.token);
  if (!guard) co_return refusal(guard.error());
  bj::array pages;
  for (const browser::PageEntry& entry : (*guard)->pages) {
    pages.push_back(bj::object{{"pageId", entry.id},
                               {"targetId", entry.target_id},
                               {"url", entry.url},
                               {"title", entry.title},
                               {"selected", entry.id == (*guard)->selected_page_id}});
  }
  co_return answer(bj::object{{"pages", std::move(pages)}, {"selected", (*guard)->selected_page_id}});
}

Task<Outcome> open(PageCall& call) {
  std::optional<std::string> url = text_arg(call.args, "url");
  if (!url) co_return bad_argument();
  Step<std::string> opened = co_await browser::open_page(call.controller, std::move(*url), call.token);
  if (!opened) co_return refusal(opened.error());
  co_return answer(bj::object{{"pageId", *opened}});
}

// The revision and the element references in this answer are what click, fill and an element press
// must send back; element_action refuses them without both.
Task<Outcome> observe(PageCall& call) {
  Step<browser::PageObservation> seen = co_await browser::observe_page(call.controller, call.token);
  if (!seen) co_return refusal(seen.error());
  bj::array elements;
  for (const browser::ActionableElement& element : seen->data.elements) {
    elements.push_back(bj::object{{"reference", element.reference},
                                  {"role", element.role},
                                  {"name", element.name},
                                  {"value", element.value},
                                  {"disabled", element.disabled}});
  }
  co_return answer(bj::object{{"pageId", seen->tab_id},
                              {"revision", seen->revision},
                              {"title", seen->data.title},
                              {"url", seen->data.url},
                              {"text", seen->data.text},
                              {"elements", std::move(elements)}});
}

/// The page an element action names: "pageId", else the selected one.
Task<Result<std::string>> action_page(PageCall& call) {
  // A "pageId" that is not a string counts as absent, and the selected page is used.
  if (std::optional<std::string> page = text_arg(call.args, "pageId")) co_return std::move(*page);
  auto guard = co_await browser::lock_controller_state(call.controller, call.token);
  // Converted by hand because refusal() yields an Outcome, while this function returns a page id.
  if (!guard) co_return std::unexpected(CoreError::service(guard.error().text()));
  co_return (*guard)->selected_page_id;
}

Task<Outcome> element_action(PageCall& call, std::string_view op) {
  const std::optional<std::uint64_t> revision = count_arg(call.args, "revision");
  std::optional<std::string> reference = text_arg(call.args, "reference");
  // Every element action needs a revision, and only scroll may leave out the reference: {"op":
  // "scroll", "revision": 4, "deltaY": 300} passes, the same without a reference for click does
  // not. The branches below rely on this check when they dereference both.
  if (!revision || (!reference && op != "scroll")) co_return bad_argument();
  Result<std::string> page = co_await action_page(call);
  if (!page) co_return std::unexpected(std::move(page.error()));
  if (op == "click") {
    co_return co_await done_or_refused(
        browser::click_element(call.controller, std::move(*page), *revision, std::move(*reference), call.token));
  }
  if (op == "fill") {
    std::optional<std::string> value = text_arg(call.args, "value");
    if (!value) co_return bad_argument();
    co_return co_await done_or_refused(browser::fill_element(call.controller, std::move(*page), *revision,
                                                             std::move(*reference), std::move(*value), call.token));
  }
  if (op == "press") {
    std::optional<std::string> key = text_arg(call.args, "key");
    if (!key) co_return bad_argument();
    co_return co_await done_or_refused(browser::press_element(call.controller, std::move(*page), *revision,
                                                              std::move(*reference), std::move(*key), call.token));
  }
  // Whatever is not click, fill or press ends up here as a scroll. run_op sends just four names,
  // so a new one added there needs its own branch above. The reference is passed on as an
  // optional, and a missing delta means no movement on that axis.
  co_return co_await done_or_refused(browser::scroll_element(call.controller, std::move(*page), *revision,
                                                             std::move(reference),
                                                             number_arg(call.args, "deltaX").value_or(0),
                                                             number_arg(call.args, "deltaY").value_or(0), call.token));
}

/// The live view's input of "input" {"type": "move"/"click"/"scroll"/"text"/"key", ...}.
std::optional<browser::SurfaceInput> surface_input(const bj::object& args) {
  const std::string type = text_arg(args, "type").value_or("");
  // Missing coordinates become 0 and are not refused. The text and key inputs do not use them.
  const double x = number_arg(args, "x").value_or(0);
  const double y = number_arg(args, "y").value_or(0);
  if (type == "move") return browser::SurfaceMove{.x = x, .y = y};
  if (type == "click") {
    browser::SurfaceClick click{.x = x, .y = y};
    // Any other name, "middle" included, leaves the button at SurfaceClick's own default.
    if (text_arg(args, "button").value_or("left") == "right") click.button = browser::MouseButton::Right;
    // The cap is applied before the value is narrowed to a byte: 3 becomes 2, and 256 also becomes
    // 2 where a bare cast would wrap it to 0. A count of 0 stays 0.
    click.click_count = static_cast<std::uint8_t>(std::min<std::uint64_t>(count_arg(args, "clickCount").value_or(1), 2));
    return click;
  }
  if (type == "scroll") {
    return browser::SurfaceScroll{.x = x,
                                  .y = y,
                                  .delta_x = number_arg(args, "deltaX").value_or(0),
                                  .delta_y = number_arg(args, "deltaY").value_or(0)};
  }
  if (type == "text") {
    std::optional<std::string> text = text_arg(args, "text");
    // Only a missing or non-string text is refused; an empty string goes through as input.
    if (!text) return std::nullopt;
    return browser::SurfaceText{std::move(*text)};
  }
  if (type == "key") {
    std::optional<std::string> key = text_arg(args, "key");
    if (!key) return std::nullopt;
    return browser::SurfaceKey{std::move(*key)};
  }
  // An unknown or missing type ends here, and live_input reports it as a bad argument.
  return std::nullopt;
}

// Takes an optional so that a parse that failed in surface_input is refused here, in one place,
// before the controller is called.
Task<Outcome> live_input(PageCall& call, std::optional<browser::SurfaceInput> input) {
  if (!input) co_return bad_argument();
  co_return co_await done_or_refused(browser::dispatch_surface_input(call.controller, std::move(*input), call.token));
}

Task<Outcome> screenshot(PageCall& call) {
  Step<browser::PageScreenshot> shot = co_await browser::capture_page_screenshot(call.controller, call.token);
  if (!shot) co_return refusal(shot.error());
  // The encoder takes a character view, so the PNG bytes are viewed in place without a copy. The
  // view is valid only while shot is.
  const std::string_view bytes(reinterpret_cast<const char*>(shot->png.data()), shot->png.size());
  co_return answer(bj::object{{"png", common::text::base64_encode(bytes)},
                              {"width", shot->width},
                              {"height", shot->height}});
}

Task<Outcome> start_screencast(PageCall& call) {
  const std::optional<std::uint64_t> width = count_arg(call.args, "maxWidth");
  const std::optional<std::uint64_t> height = count_arg(call.args, "maxHeight");
  const std::optional<std::uint64_t> quality = count_arg(call.args, "quality");
  // The ranges are checked before the casts below narrow the values: a quality of 300 would
  // otherwise turn into 44 in one byte.
  if (!width || !height || !quality || *width > UINT32_MAX || *height > UINT32_MAX || *quality > 255) {
    co_return bad_argument();
  }
  // The session's earlier screencast ends before the new one starts. If the start then fails, the
  // session is left with none.
  co_await end_browser_page_screencast(call.screencasts, call.session);
  Step<browser::ScreencastSession> started =
      co_await browser::start_page_screencast(call.controller, static_cast<std::uint32_t>(*width),
                                              static_cast<std::uint32_t>(*height), static_cast<std::uint8_t>(*quality),
                                              call.token);
  if (!started) co_return refusal(started.error());
  // The first frame, unless the browser's close cancels the wait.
  Task<std::optional<browser::ScreencastFrame>> popped = started->frames.pop();
  // Each layer of the result has its own way of being empty: the outer one when the token stopped
  // the wait, the middle one when the time limit ran out, the inner one when the frame queue gave
  // no frame. All three have to be filled before the frame may be read.
  std::optional<std::optional<std::optional<browser::ScreencastFrame>>> first =
      co_await common::async::detail::first_or_stop(common::async::with_timeout(std::move(popped), kFirstFrameLimit),
                                                    call.token.wait_quietly());
  if (!first || !*first || !**first) {
    // The session is already running but not yet in the map, so nothing else could find and stop
    // it; it must be stopped here before the refusal.
    co_await browser::stop_screencast_session(std::move(*started));
    co_return refusal(BrowserControllerError::operation("screencast gave no frame"));
  }
  const browser::ScreencastFrame& frame = ***first;
  bj::object value{{"frame", bj::object{{"data", frame.data},
                                        {"deviceWidth", frame.device_width},
                                        {"deviceHeight", frame.device_height}}}};
  // A start beside this one, or the close, may have come meanwhile: what
  // this one replaces is stopped in order, and a closed browser keeps none.
  std::optional<browser::ScreencastSession> replaced;
  {
    // Lookup and store share one lock, so no other start can slip in between them. The old session
    // is moved out first because insert_or_assign would overwrite it without stopping it, and the
    // stop itself is awaited after the lock is gone.
    auto running = call.screencasts.running.lock();
    if (auto found = running->find(call.session); found != running->end()) replaced.emplace(std::move(found->second));
    running->insert_or_assign(call.session, std::move(*started));
  }
  if (replaced) co_await browser::stop_screencast_session(std::move(*replaced));
  // The check has to follow the store. A cancellation that came earlier is seen here and the new
  // entry is taken out again; one that comes later finds the entry already in the map, where
  // end_browser_page_screencast can reach it.
  if (call.token.is_cancelled()) co_await end_browser_page_screencast(call.screencasts, call.session);
  co_return answer(std::move(value));
}

Task<Outcome> stop_screencast(PageCall& call) {
  // Stopping when nothing runs for the session is no error; the answer is the same empty object.
  co_await end_browser_page_screencast(call.screencasts, call.session);
  co_return answer(bj::object());
}

Task<Outcome> console(PageCall& call) {
  Step<std::vector<browser::ConsoleEntry>> entries =
      co_await browser::current_page_console_entries(call.controller, call.token);
  if (!entries) co_return refusal(entries.error());
  co_return answer(entries_json(*entries));
}

// Requests come back as the same entry type as console messages, so both operations answer in one
// shape.
Task<Outcome> requests(PageCall& call) {
  Step<std::vector<browser::ConsoleEntry>> entries = co_await browser::page_request_entries(call.controller, call.token);
  if (!entries) co_return refusal(entries.error());
  co_return answer(entries_json(*entries));
}

Task<Outcome> frames(PageCall& call) {
  Step<bj::object> tree = co_await browser::read_frame_tree(call.controller, call.token);
  if (!tree) co_return refusal(tree.error());
  co_return answer(bj::object{{"frameTree", std::move(*tree)}});
}

// Names are compared one after another and the first match returns, so the order matters where one
// name has two meanings, as "press" does. Required arguments are checked before the controller is
// asked to do anything.
Task<Outcome> run_op(PageCall& call, std::string_view op) {
  if (op == "state") co_return co_await page_state(call);
  if (op == "pages") co_return co_await list_pages(call);
  if (op == "open") co_return co_await open(call);
  // Answers an empty object, unlike navigate, back, forward and reload, which answer with the
  // page's state.
  if (op == "select") {
    std::optional<std::string> page = text_arg(call.args, "pageId");
    if (!page) co_return bad_argument();
    co_return co_await done_or_refused(browser::select_owned_page(call.controller, std::move(*page), call.token));
  }
  if (op == "navigate") {
    std::optional<std::string> url = text_arg(call.args, "url");
    if (!url) co_return bad_argument();
    co_return co_await then_state(call, browser::navigate_page(call.controller, std::move(*url), call.token));
  }
  if (op == "back") co_return co_await then_state(call, browser::go_back(call.controller, call.token));
  if (op == "forward") co_return co_await then_state(call, browser::go_forward(call.controller, call.token));
  if (op == "reload") co_return co_await then_state(call, browser::reload_page(call.controller, call.token));
  if (op == "observe") co_return co_await observe(call);
  // Without a reference, "press" is a key sent to the page as live input and needs no revision.
  // This must stand before the element actions, which would refuse it. Only the key's presence
  // counts: {"reference": null} goes on to element_action and is refused there.
  if (op == "press" && !call.args.contains("reference")) {
    std::optional<std::string> key = text_arg(call.args, "key");
    if (!key) co_return bad_argument();
    // Held by name: g++ 12 destroys a temporary in an awaited call twice.
    std::optional<browser::SurfaceInput> chord(std::in_place, browser::SurfaceKey{std::move(*key)});
    co_return co_await live_input(call, std::move(chord));
  }
  if (op == "click" || op == "fill" || op == "press" || op == "scroll") co_return co_await element_action(call, op);
  if (op == "input") {
    std::optional<browser::SurfaceInput> input = surface_input(call.args);
    co_return co_await live_input(call, std::move(input));
  }
  if (op == "screenshot") co_return co_await screenshot(call);
  if (op == "screencast-start") co_return co_await start_screencast(call);
  if (op == "screencast-stop") co_return co_await stop_screencast(call);
  if (op == "console") co_return co_await console(call);
  if (op == "frames") co_return co_await frames(call);
  if (op == "requests") co_return co_await requests(call);
  // A missing or non-string "op" arrives as an empty string and ends here too.
  co_return std::unexpected(CoreError::invalid(kUnknownOpText));
}

}  // namespace

// The struct is defined in this source file, so code elsewhere sees an incomplete type and gets
// its instance from here.
std::shared_ptr<BrowserPageScreencasts> new_browser_page_screencasts() {
  return std::make_shared<BrowserPageScreencasts>();
}

// Takes the entry out under the lock and stops it afterwards. Of two calls at the same time only
// one finds the entry, so a session is not stopped twice; the other returns without doing
// anything. The name is taken by value so that it lives in this coroutine's own frame across the
// wait.
Task<void> end_browser_page_screencast(BrowserPageScreencasts& screencasts, std::string session) {
  std::optional<browser::ScreencastSession> taken;
  {
    auto running = screencasts.running.lock();
    auto found = running->find(session);
    if (found != running->end()) {
      taken.emplace(std::move(found->second));
      running->erase(found);
    }
  }
  if (taken) co_await browser::stop_screencast_session(std::move(*taken));
}

Task<Result<core::HostActionOutcome>> run_browser_page_op(std::shared_ptr<OpenBrowser> open,
                                                          std::shared_ptr<BrowserPageScreencasts> screencasts,
                                                          bj::object args) {
  // The permit is a local of this coroutine, so it is held until the operation has finished,
  // whichever way it ends.
  auto use = co_await open->use.acquire();
  // Checked after the permit is obtained, because the browser may have been closed while this call
  // was waiting for it.
  if (!open->controller.owned) co_return refusal(BrowserControllerError::operation("browser is closed"));
  // The struct refers to the browser, the screencasts and the arguments, all of which this
  // coroutine's parameters keep alive. The token is a child of the browser's operations, so
  // cancelling those reaches this call.
  PageCall call{.controller = open->controller,
                .screencasts = *screencasts,
                .session = text_arg(args, "session").value_or(""),
                .args = args,
                .token = open->operations.child()};
  // run_op and element_action take the name as a string view, so the string must be a named local
  // that outlives the await.
  const std::string op = text_arg(args, "op").value_or("");
  co_return co_await run_op(call, op);
}

}  // namespace brackmoor::engine
