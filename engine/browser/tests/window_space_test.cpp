// Widening the main window for the live surface: the geometry answers and
// what each makes of the window, the one expansion under concurrent calls,
// and every way the shell can fail the measurement or the resize. The test
// holds the link's outgoing queue and plays the shell: it reads each "host"
// line and completes the pending entry its answer names, as the reader does.
#include "engine/browser/window_space.h"

#include "common/async/bounded_queue.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "engine/browser/shared_browser.h"
#include "engine/link/host_requests.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::engine::browser_unit {
// A namespace of its own: the engine's test files are compiled in batches.
namespace window_space_test {

namespace bj = boost::json;
namespace async = common::async;
using common::async::testing::kWaitBound;

// The table below expects this when the answer is no object or when x, y, width or height is
// missing or not a number. kInvalid is for four numbers that describe too small a window: a width
// of 99.5 or a height of 99 gets it, while a height of 100 passes.
const CoreError kUnavailable = CoreError::invalid("Native window geometry unavailable.");
const CoreError kInvalid = CoreError::invalid("Invalid native window geometry.");
// Success for a call that left the window alone as well as for one that resized it; it does not
// say that the window grew.
const Result<bj::value> kExpanded = bj::value(bj::object{{"expanded", true}});

bj::value parse(std::string_view text) { return common::json::parse(text).value(); }

// Bounds the wait, so that a call that hangs fails its test with an exception instead of blocking
// the run. get() uses the future up, so each future can be finished once.
template <class T>
T finish(std::future<T>& future) {
  if (future.wait_for(kWaitBound) != std::future_status::ready) throw std::runtime_error("did not finish in time");
  return future.get();
}
// Lets a test write finish(expand()). Inside, `future` is a named variable and so an lvalue, which
// picks the overload above rather than calling this one again.
template <class T>
T finish(std::future<T>&& future) {
  return finish(future);
}

// One request the engine sent to the shell.
struct HostLine {
  // The line exactly as queued, kept beside the parsed form so that a test can check the order of
  // keys.
  std::string text;
  bj::object message;
  std::uint64_t id() const { return common::json::as_u64_id(message.if_contains("id")).value(); }
  std::string method() const { return std::string(message.at("method").as_string()); }
  const bj::object& args() const { return message.at("args").as_object(); }
};

// The expansion runs on the runtime while the test thread plays the shell with blocking waits. A
// test therefore starts the call first, then reads and answers its lines, and only then finishes
// the future; finishing earlier would wait for an answer nobody gives.
class WindowSpace : public common::async::testing::AsyncTest {
 public:
  WindowSpace() {
    // The link gets the sending end and the fixture keeps the receiving end, so each line stays
    // queued until a test takes it. `frames` is optional because the receiver exists only from
    // here on.
    auto [sender, receiver] = async::make_bounded_queue<OutgoingFrame>(kOutgoingFrames);
    link = std::make_shared<DesktopLink>(std::move(sender));
    frames.emplace(std::move(receiver));
    service = fresh_service();
  }

  // A finished expansion is remembered by the service, not by the link: a new service over the
  // same link measures again.
  std::shared_ptr<BrowserService> fresh_service() {
    BrowserServiceParts parts;
    parts.link = link;
    return BrowserService::create(std::move(parts), false);
  }

  // Each call gets a strand of its own, so several can be under way at once, and by default its
  // own cancel scope, so cancelling one leaves the others alone. Without `on` the fixture's
  // service is used.
  std::future<Result<bj::value>> expand(bool expanded = true, core::CancelHandle scope = core::new_cancel_scope(),
                                        std::shared_ptr<BrowserService> on = nullptr) {
    return boost::asio::co_spawn(runtime.make_strand(),
                                 expand_window_space(on ? on : service, std::move(scope), expanded),
                                 boost::asio::use_future);
  }

  // The next line queued, once there is one.
  HostLine next_line() {
    // Polls with try_pop rather than a blocking pop, so that a line that never comes ends in an
    // exception at the deadline.
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (auto frame = frames->try_pop()) {
        seal_frame(*frame);
        std::shared_ptr<const PendingView::Text> view;
        std::string text;
        // The parts are only views, so they are joined into an owned string while the frame and
        // `view` still live; the returned HostLine outlives both.
        for (std::string_view part : frame_parts(*frame, view)) text += part;
        return HostLine{text, parse(text).as_object()};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("no line queued in time");
  }

  // Nothing more was queued (after the calls under test have answered).
  bool nothing_queued() { return !frames->try_pop().has_value(); }

  // Completes the pending entry `id` as the reader does with an answer.
  void answer(std::uint64_t id, Result<bj::value> outcome) {
    // The entry is moved out and erased under the lock, but its reply is sent after the lock is
    // released. The call that the reply wakes may then take the same lock at once.
    std::optional<PendingHostRequest> entry;
    {
      auto pending = link->pending_requests.lock();
      auto found = pending->find(id);
      // A failed assertion returns from this helper only, not from the test. The expansion then
      // stays unanswered and the test's next bounded wait reports it.
      ASSERT_NE(found, pending->end()) << "no pending entry " << id;
      entry = std::move(found->second);
      pending->erase(found);
    }
    entry->reply_slot.send(std::move(outcome));
  }

  // Takes the "eval" line, answers its host request and then its evaluation.
  HostLine answer_eval(Result<bj::value> value) {
    HostLine line = next_line();
    EXPECT_EQ(line.method(), "eval");
    // One measurement has two pending entries. This answer only says that the shell took the
    // script; the geometry arrives under the evaluation's number, so both must be answered, in
    // this order.
    answer(line.id(), bj::value(true));
    answer(evaluation_of(line), std::move(value));
    return line;
  }

  // The number under which the page's value comes back, distinct from the id() of the "eval"
  // request that carries it.
  static std::uint64_t evaluation_of(const HostLine& line) {
    return common::json::as_u64_id(line.args().if_contains("evaluation")).value();
  }

  // The temporary guard lives until the end of the return expression, so the size is read under
  // the lock.
  std::size_t pending_count() { return link->pending_requests.lock()->size(); }

  DesktopLinkPtr link;
  std::optional<async::QueueReceiver<OutgoingFrame>> frames;
  std::shared_ptr<BrowserService> service;
};

// Rows that leave out `expected` expect success, with or without a resize.
struct GeometryCase {
  const char* name;
  const char* geometry;
  /// The bounds of the one "window-op", or none when the window is left as it is.
  std::optional<const char*> bounds;
  Result<bj::value> expected = kExpanded;
};

TEST_F(WindowSpace, EachGeometryAnswerWidensTheWindowAsFarAsTheWorkAreaAllows) {
  // A window under 1440 wide grows by 460 or up to availableWidth, whichever is less: 1000 becomes
  // 1460 with 2000 available but 1300 with 1300, and 1439.5 becomes 1600.75 because 1899.5 would
  // not fit. It is never shrunk, so 900 available leaves 1000 as it is. An unusable availableWidth
  // means no resize, not an error, but a bad size still fails without one, as the "height 99" row
  // shows.
  const GeometryCase cases[] = {
      {"room to the work area's edge", R"({"x":0,"y":0,"width":1000,"height":700,"availableWidth":1300})",
       R"({"x":0.0,"y":0.0,"width":1300.0,"height":700.0})"},
      {"the whole step", R"({"x":-40,"y":25.5,"width":1000,"height":700,"availableWidth":2000})",
       R"({"x":-40.0,"y":25.5,"width":1460.0,"height":700.0})"},
      {"fractions kept", R"({"x":10.25,"y":0,"width":1439.5,"height":100,"availableWidth":1600.75})",
       R"({"x":10.25,"y":0.0,"width":1600.75,"height":100.0})"},
      {"exactly 1,440 wide", R"({"x":0,"y":0,"width":1440,"height":900,"availableWidth":5000})", std::nullopt},
      {"wider still", R"({"x":0,"y":0,"width":2000.5,"height":900,"availableWidth":5000})", std::nullopt},
      {"work area narrower than the window", R"({"x":0,"y":0,"width":1000,"height":700,"availableWidth":900})",
       std::nullopt},
      {"no available width", R"({"x":0,"y":0,"width":1000,"height":700})", std::nullopt},
      {"available width as text", R"({"x":0,"y":0,"width":1000,"height":700,"availableWidth":"1300"})",
       std::nullopt},
      {"available width null", R"({"x":0,"y":0,"width":1000,"height":700,"availableWidth":null})", std::nullopt},
      {"width 99.5", R"({"x":0,"y":0,"width":99.5,"height":700,"availableWidth":1300})", std::nullopt,
       std::unexpected(kInvalid)},
      {"height 99", R"({"x":0,"y":0,"width":1000,"height":99})", std::nullopt, std::unexpected(kInvalid)},
      {"height as text", R"({"x":0,"y":0,"width":1000,"height":"700","availableWidth":1300})", std::nullopt,
       std::unexpected(kUnavailable)},
      {"height missing", R"({"x":0,"y":0,"width":1000,"availableWidth":1300})", std::nullopt,
       std::unexpected(kUnavailable)},
      {"x null", R"({"x":null,"y":0,"width":1000,"height":700})", std::nullopt, std::unexpected(kUnavailable)},
      {"y true", R"({"x":0,"y":true,"width":1000,"height":700})", std::nullopt, std::unexpected(kUnavailable)},
      {"not an object", R"([0,0,1000,700])", std::nullopt, std::unexpected(kUnavailable)},
      {"a text", R"("1000x700")", std::nullopt, std::unexpected(kUnavailable)},
      {"null", R"(null)", std::nullopt, std::unexpected(kUnavailable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An expansion remembered from the row before would answer at once, and no "eval" line would
    // come.
    service = fresh_service();
    auto expanding = expand();
    HostLine eval = answer_eval(parse(c.geometry));
    // The request names its evaluation, bound to "main", keys in order.
    const std::string prefix = R"({"type":"host","id":)" + std::to_string(eval.id()) +
                               R"(,"method":"eval","args":{"window":"main","evaluation":)" +
                               std::to_string(evaluation_of(eval)) + R"(,"script":)";
    // Compared as raw text, since the parsed object would not show a change in key order. The
    // script itself is checked in its parsed form, free of JSON escaping.
    EXPECT_EQ(eval.text.substr(0, prefix.size()), prefix);
    EXPECT_EQ(eval.args().at("script").as_string(), window_geometry_script());
    if (c.bounds) {
      HostLine resize = next_line();
      // Also a text comparison, so a width written as 1300 instead of 1300.0 fails.
      EXPECT_EQ(common::json::to_string(resize.message.at("args")),
                std::string(R"({"window":"main","op":"bounds","bounds":)") + *c.bounds + "}");
      answer(resize.id(), bj::value(nullptr));
    }
    EXPECT_EQ(finish(expanding), c.expected);
    // Catches a stray "window-op" in the rows that expect the window to be left alone.
    EXPECT_TRUE(nothing_queued());
    EXPECT_EQ(pending_count(), 0u);
    // Recorded only when it succeeded: the next call measures again after a failure.
    auto again = expand();
    // A width of 1440 needs no resize, so this one exchange completes the second call. After a
    // success nobody answers, so a call that measured again would run into the time limit.
    if (!c.expected) answer_eval(parse(R"({"x":0,"y":0,"width":1440,"height":900})"));
    EXPECT_EQ(finish(again), kExpanded);
    EXPECT_TRUE(nothing_queued());
  }
}

TEST_F(WindowSpace, ConcurrentExpansionsMeasureOnceAndFalseNeitherWaitsNorSends) {
  auto first = expand();
  // Waiting for this line before starting the others makes sure that the first call is the one
  // holding the lock.
  HostLine eval = next_line();
  ASSERT_EQ(eval.method(), "eval");
  // Queued behind the first, which holds the lock across its requests.
  std::vector<std::future<Result<bj::value>>> waiting;
  for (int n = 0; n < 4; ++n) waiting.push_back(expand());
  // "expanded" false takes no lock: it answers while the first still waits.
  EXPECT_EQ(finish(expand(false)), Result<bj::value>(bj::value(bj::object{{"expanded", false}})));
  // Gives the waiting calls time to send or answer wrongly. On a slow machine the pause may be too
  // short to catch that, but it cannot make correct code fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (auto& call : waiting) EXPECT_FALSE(common::async::testing::is_ready(call));
  EXPECT_TRUE(nothing_queued());

  answer(eval.id(), bj::value(true));
  answer(evaluation_of(eval), parse(R"({"x":0,"y":0,"width":1000,"height":700,"availableWidth":1300})"));
  // The next line is the resize, not another "eval": the four waiting calls are still held back
  // between the two requests of the first.
  HostLine resize = next_line();
  ASSERT_EQ(resize.method(), "window-op");
  answer(resize.id(), bj::value(nullptr));
  EXPECT_EQ(finish(first), kExpanded);
  for (auto& call : waiting) EXPECT_EQ(finish(call), kExpanded);
  // Asking for false does not undo the expansion, since the call after it answers true without
  // measuring.
  EXPECT_EQ(finish(expand(false)), Result<bj::value>(bj::value(bj::object{{"expanded", false}})));
  EXPECT_EQ(finish(expand()), kExpanded);
  EXPECT_TRUE(nothing_queued());
  EXPECT_EQ(pending_count(), 0u);
}

// `shell` runs on the test thread with the "eval" line already taken. It must bring the expansion
// to an end, or the finish that follows times out.
struct FailureCase {
  const char* name;
  /// What the shell does once the expansion has sent its first line.
  std::function<void(WindowSpace&, const HostLine&)> shell;
  CoreError expected;
};

TEST_F(WindowSpace, FailuresOfTheShellRecordNothingAndLeaveNoEntry) {
  const FailureCase cases[] = {
      {"the script fails in the page",
       [](WindowSpace& t, const HostLine& eval) {
         t.answer(eval.id(), bj::value(true));
         t.answer(evaluation_of(eval), std::unexpected(CoreError::service("ReferenceError: nope")));
       },
       CoreError::service("ReferenceError: nope")},
      {"the shell refuses the eval",
       [](WindowSpace& t, const HostLine& eval) {
         // The evaluation's entry gets no answer here, so the expansion has to remove it itself
         // for the count to return to zero.
         t.answer(eval.id(), std::unexpected(CoreError::service("Unknown window.")));
       },
       CoreError::service("Unknown window.")},
      {"the evaluation's slot dropped unanswered",
       [](WindowSpace& t, const HostLine& eval) {
         t.answer(eval.id(), bj::value(true));
         // Removing the entry drops its reply slot without a value, which the waiting call sees as
         // an ended request.
         remove_pending_request(*t.link, evaluation_of(eval));
       },
       CoreError::service("Native desktop request ended.")},
      {"the eval's own slot dropped unanswered",
       [](WindowSpace& t, const HostLine& eval) { remove_pending_request(*t.link, eval.id()); },
       CoreError::service("Native desktop request ended.")},
      {"the resize fails",
       [](WindowSpace& t, const HostLine& eval) {
         t.answer(eval.id(), bj::value(true));
         t.answer(evaluation_of(eval), parse(R"({"x":0,"y":0,"width":1000,"height":700,"availableWidth":1300})"));
         HostLine resize = t.next_line();
         EXPECT_EQ(resize.method(), "window-op");
         t.answer(resize.id(), std::unexpected(CoreError::service("The window is gone.")));
       },
       CoreError::service("The window is gone.")},
  };
  // All rows share one service on purpose. Had a failure been remembered as an expansion, the next
  // row's call would send no "eval" and next_line would throw.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto expanding = expand();
    c.shell(*this, next_line());
    EXPECT_EQ(finish(expanding), Result<bj::value>(std::unexpected(c.expected)));
    EXPECT_EQ(pending_count(), 0u);
    EXPECT_TRUE(nothing_queued());
  }
  // Nothing was recorded: the next call measures.
  auto again = expand();
  answer_eval(parse(R"({"x":0,"y":0,"width":1500,"height":900})"));
  EXPECT_EQ(finish(again), kExpanded);
}

TEST_F(WindowSpace, CancellingTheRequestStopsTheMeasurement) {
  // Cancelled before: no evaluation number is used.
  auto before = core::new_cancel_scope();
  core::cancel_with_reason(before, "Stopped by you.");
  EXPECT_EQ(finish(expand(true, before)), Result<bj::value>(std::unexpected(CoreError::cancelled("Stopped by you."))));
  // The counter is still zero only because no earlier call in this test has sent anything, so this
  // check must stay ahead of the cases below.
  EXPECT_EQ(link->next_request_id.load(), 0u);
  EXPECT_TRUE(nothing_queued());

  struct Case {
    const char* name;
    bool while_eval_pending;  ///< before the shell took the "eval", else while the page works
    std::optional<std::string> reason;
    std::string expected;
  };
  for (const Case& c : {Case{"waiting for the page, with a reason", false, "Chat closed.", "Chat closed."},
                        Case{"waiting for the page, no reason", false, std::nullopt, "Cancelled."},
                        Case{"waiting for the shell to take the eval", true, "Chat closed.", "Chat closed."}}) {
    SCOPED_TRACE(c.name);
    auto scope = core::new_cancel_scope();
    auto expanding = expand(true, scope);
    HostLine eval = next_line();
    // Answering moves the expansion from its wait for the shell to its wait for the page; without
    // the answer, both of its entries are still pending when the cancel comes.
    if (!c.while_eval_pending) answer(eval.id(), bj::value(true));
    if (c.reason) {
      core::cancel_with_reason(scope, *c.reason);
    } else {
      scope.cancel();
    }
    EXPECT_EQ(finish(expanding), Result<bj::value>(std::unexpected(CoreError::cancelled(c.expected))));
    // The shell never answers the cancelled work, so an entry left behind would keep using up one
    // of the link's limited slots.
    EXPECT_EQ(pending_count(), 0u);
  }
  auto again = expand();
  answer_eval(parse(R"({"x":0,"y":0,"width":1500,"height":900})"));
  EXPECT_EQ(finish(again), kExpanded);
}

TEST_F(WindowSpace, TheLinkClosingOrFullEndsTheExpansion) {
  // 255 entries pending: the evaluation takes the last slot, the "eval" request finds none.
  std::vector<EvaluationEntry> held;
  // The entries are for another window, yet they use up the room for "main": the limit counts over
  // the whole link. Their ids are kept for the removal below.
  for (std::size_t n = 1; n < kMaxPendingHostRequests; ++n) held.push_back(register_evaluation(*link, "pet-a").value());
  const CoreError too_many = CoreError::invalid("Too many pending desktop requests.");
  EXPECT_EQ(finish(expand()), Result<bj::value>(std::unexpected(too_many)));
  // Back at 255, so the refused call gave back the slot its evaluation had taken.
  EXPECT_EQ(pending_count(), kMaxPendingHostRequests - 1);
  // 256 pending: the evaluation itself is refused.
  held.push_back(register_evaluation(*link, "pet-a").value());
  EXPECT_EQ(finish(expand()), Result<bj::value>(std::unexpected(too_many)));
  EXPECT_TRUE(nothing_queued());
  // Makes room again; otherwise the calls below would fail with the limit's error before the link
  // is closed.
  for (const auto& entry : held) remove_pending_request(*link, entry.id);

  // Closed under the page's work, and under the shell's taking of the request.
  const CoreError disconnected = CoreError::service("Native desktop host disconnected.");
  auto waiting_for_page = expand();
  HostLine eval = next_line();
  answer(eval.id(), bj::value(true));
  // The first call still holds its service's lock, so a second call on that service would queue
  // behind it and send nothing. Another service on the same link gets its request out.
  auto other = fresh_service();
  auto waiting_for_shell = expand(true, core::new_cancel_scope(), other);
  // Taken but left unanswered: once the line is here, the second call is known to have its request
  // pending when the link closes.
  next_line();
  close_desktop_link(*link);
  EXPECT_EQ(finish(waiting_for_page), Result<bj::value>(std::unexpected(disconnected)));
  EXPECT_EQ(finish(waiting_for_shell), Result<bj::value>(std::unexpected(disconnected)));
  // A call begun after the close gets the same error at once instead of waiting for an answer.
  EXPECT_EQ(finish(expand()), Result<bj::value>(std::unexpected(disconnected)));
  EXPECT_EQ(pending_count(), 0u);
  // A service made without a link has no shell to ask.
  auto unlinked = BrowserService::create(BrowserServiceParts{}, false);
  EXPECT_EQ(finish(expand(true, core::new_cancel_scope(), unlinked)),
            Result<bj::value>(std::unexpected(disconnected)));
}

TEST_F(WindowSpace, APageThatNeverAnswersFailsAfterThirtySecondsAndLeavesNoEntry) {
  auto expanding = expand();
  HostLine eval = next_line();
  answer(eval.id(), bj::value(true));
  const auto asked = std::chrono::steady_clock::now();
  // The limit is waited out in real time, so this test takes about half a minute and needs a
  // longer bound of its own. It asserts because the get() below would otherwise block without
  // limit.
  ASSERT_EQ(expanding.wait_for(std::chrono::seconds(45)), std::future_status::ready);
  // One second of slack, as the call's own clock may have started a little before `asked` was
  // read.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::seconds(29));
  EXPECT_EQ(expanding.get(), Result<bj::value>(std::unexpected(CoreError::service("The app view did not respond."))));
  EXPECT_EQ(pending_count(), 0u);
  // The next call measures again.
  auto again = expand();
  answer_eval(parse(R"({"x":0,"y":0,"width":1500,"height":900})"));
  EXPECT_EQ(finish(again), kExpanded);
}

TEST(WindowSpaceAvailableWidth, OnlyAFiniteNumberCounts) {
  struct Case {
    const char* geometry;
    std::optional<double> expected;
  };
  // Negative numbers are returned as they are; deciding whether a width is usable is left to the
  // caller. The largest unsigned 64-bit value does not fit a signed integer, so that row covers
  // unsigned numbers too. As a double it rounds to 2^64 on both sides, which keeps the comparison
  // exact.
  for (const Case& c : {Case{R"({"availableWidth":1300})", 1300.0}, Case{R"({"availableWidth":-5.5})", -5.5},
                        Case{R"({"availableWidth":18446744073709551615})", 18446744073709551615.0},
                        Case{R"({"availableWidth":"1300"})", std::nullopt},
                        Case{R"({"availableWidth":null})", std::nullopt}, Case{R"({})", std::nullopt},
                        Case{R"([1300])", std::nullopt}}) {
    SCOPED_TRACE(c.geometry);
    EXPECT_EQ(read_available_width(parse(c.geometry)), c.expected);
  }
}

}  // namespace window_space_test
}  // namespace brackmoor::engine::browser_unit
