/*
 * Runs one engine session over the desktop link, from bootstrap to orderly shutdown. After the
 * bootstrap, the application's remaining start and the main window's opening run side by side, and
 * the request loop begins once both have succeeded. The loop handles one event per round: a quit
 * or close notice, a finished task, or a new message. Notices are awaited inside the loop, while
 * requests become tasks that hold an admission permit. A stop reason ends the loop, and a separate
 * session error decides whether the session returns a failure.
 */
#include "engine/session.h"

#include "common/async/blocking_pool.h"
#include "common/async/race.h"
#include "common/async/task_set.h"
#include "common/async/timeouts.h"
#include "common/errors/internal_failure.h"
#include "common/http/http_client.h"
#include "common/json/json.h"
#include "engine/bootstrap.h"
#include "engine/engine_application.h"
#include "engine/link/engine_log.h"
#include "engine/link/host_requests.h"
#include "engine/request_handler.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <exception>

namespace brackmoor::engine {

using namespace boost::asio::experimental::awaitable_operators;
namespace async = common::async;

namespace {

// Messages of these types are handled inline by the loop and need no id. Anything else is treated
// as a request and must carry one.
constexpr std::array<std::string_view, 5> kNoticeTypes = {"screen", "app-quit", "app-event",
                                                          "window-event", "app-activate"};

bool string_is(const bj::object& message, std::string_view key, std::string_view expected) {
  return common::json::string_member(message, key) == expected;
}

// The flow value is read only for the Flow outcome. The other two carry kFlowContinue as a filler.
enum class NoticeOutcome { Flow, Failed, Panicked };
struct GuardedNotice {
  NoticeOutcome outcome = NoticeOutcome::Flow;
  int flow = kFlowContinue;
};

// Turns a handler's error or exception into a value, so neither unwinds the request loop. The
// notice is taken by value so that the coroutine owns it across suspensions.
Task<GuardedNotice> guarded_notice(Application& application, bj::object notice) {
  std::exception_ptr failure;
  try {
    auto result = co_await application.handler().handle_host_notice(std::move(notice));
    if (!result) co_return GuardedNotice{NoticeOutcome::Failed, kFlowContinue};
    co_return GuardedNotice{NoticeOutcome::Flow, *result};
  } catch (...) {
    // C++ does not allow co_await inside a catch block, so the exception is kept and examined
    // after it.
    failure = std::current_exception();
  }
  // An abort is ours only when this handler was abandoned (its time ran out);
  // any other failure is the handler's.
  auto state = co_await boost::asio::this_coro::cancellation_state;
  if (state.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(failure);
  common::report_exception(failure);
  co_return GuardedNotice{NoticeOutcome::Panicked, kFlowContinue};
}

}  // namespace

// Returns nothing unless the type, window and channel all match. The result is a view, so the
// message has to outlive it.
std::optional<std::string_view> main_window_method(const bj::object& message) {
  if (!string_is(message, "type", "invoke") || !string_is(message, "window", "main") ||
      !string_is(message, "channel", "brackmoor:invoke")) {
    return std::nullopt;
  }
  return common::json::string_member(message, "method");
}

// A request from another window or channel has no method here and so is never urgent, whatever
// method it names.
bool is_urgent_request(const bj::object& message, const Application& application) {
  auto method = main_window_method(message);
  return method && application.is_urgent_method(*method);
}

Task<NoticeFlow> run_host_notice(Application& application, bj::object notice) {
  // Copied into a string before the notice is moved away, since the label is still needed for
  // logging afterwards.
  std::string label(message_type_label(notice.if_contains("type")));
  auto finished = co_await async::with_timeout(guarded_notice(application, std::move(notice)),
                                              kNoticeHandlerLimit);
  // An empty result means the time limit ran out. The notice is given up and the session goes on,
  // without asking about the core's health.
  if (!finished) {
    log_engine_event("host-notice-timeout", label);
    co_return NoticeFlow::Continue;
  }
  switch (finished->outcome) {
    case NoticeOutcome::Panicked:
      log_engine_event("host-notice-panic", label);
      // Only an exception raises doubt about the core. An error returned by the handler is logged
      // and the session continues.
      co_return application.core_is_healthy() ? NoticeFlow::Continue : NoticeFlow::CoreUnhealthy;
    case NoticeOutcome::Failed:
      log_engine_event("host-notice-failed", label);
      co_return NoticeFlow::Continue;
    case NoticeOutcome::Flow:
      break;
  }
  // A handler's flow value: 0 carries on, 2 means the core was found
  // unhealthy, every other value quits.
  if (finished->flow == kFlowContinue) co_return NoticeFlow::Continue;
  if (finished->flow == kFlowCoreUnhealthy) co_return NoticeFlow::CoreUnhealthy;
  co_return NoticeFlow::Quit;
}

// Each round deals with at most one event and then starts again at the top, so a waiting quit
// notice is seen before the next task or message. An unhealthy core or a busy reply that cannot be
// sent returns an error; a quit or the end of input returns success.
Task<Status> run_request_loop(Application& application, DesktopLinkHandle& handle) {
  auto executor = co_await boost::asio::this_coro::executor;
  DesktopLinkPtr link = handle.link;
  // Two separate pools, so an urgent request can still be admitted when ordinary ones have used up
  // theirs. Both are declared before the task set and therefore outlive it, as its tasks hold
  // permits from them.
  async::Semaphore ordinary(kOrdinaryPermits);
  async::Semaphore urgent(kUrgentPermits);
  async::TaskSet<bool> tasks(executor);
  std::optional<std::string> stop_reason;
  std::optional<CoreError> session_error;

  auto set_unhealthy = [&] {
    session_error = CoreError::service(kUnhealthyText);
    stop_reason = "core-unhealthy";
  };

  log_engine_event("session-start", "open");

  while (!stop_reason) {
    // (a) quit and window-close notices come first.
    if (auto notice = take_host_notice(*link)) {
      // Read before the notice is moved into the handler.
      const bool quit = is_quit_notice(*notice);
      NoticeFlow flow = co_await run_host_notice(application, std::move(*notice));
      if (quit) {
        // The session ends on a quit notice even if its handler failed, timed out or returned
        // another flow. The log records that the handler did not ask for it.
        if (flow != NoticeFlow::Quit) log_engine_event("quit-honoured", "handler-did-not-exit");
        stop_reason = "quit";
      } else if (flow == NoticeFlow::Quit) {
        stop_reason = "quit";
      } else if (flow == NoticeFlow::CoreUnhealthy) {
        set_unhealthy();
      }
      continue;
    }

    // (b) finished request tasks.
    if (auto outcome = tasks.try_next()) {
      switch (outcome->kind) {
        case async::TaskOutcomeKind::Value:
          // A task that returns true reports an unhealthy core; false means it ended normally.
          if (*outcome->value) set_unhealthy();
          break;
        case async::TaskOutcomeKind::Cancelled:
          break;
        case async::TaskOutcomeKind::Failed:
          common::report_exception(outcome->error);
          log_engine_event("request-task-panic", "reply-path");
          if (!application.core_is_healthy()) set_unhealthy();
          break;
      }
      continue;
    }

    // (c) new messages.
    if (auto item = handle.inbound().try_pop()) {
      bj::object& message = item->message;
      auto type = common::json::string_member(message, "type");
      bool notice = false;
      for (auto notice_type : kNoticeTypes) notice = notice || type == notice_type;
      if (notice) {
        // The message refers into the popped item, so its contents are moved out before the item
        // is released. Neither it nor views into it may be used after that.
        bj::object taken = std::move(message);
        item.reset();
        NoticeFlow flow = co_await run_host_notice(application, std::move(taken));
        if (flow == NoticeFlow::Quit) stop_reason = "quit";
        if (flow == NoticeFlow::CoreUnhealthy) set_unhealthy();
        continue;
      }
      auto id = common::json::as_u64_id(message.if_contains("id"));
      // Without an id there is nothing to address a reply to, so the message is logged and dropped
      // before it takes a permit.
      if (!id) {
        log_engine_event("host-request-skipped", message_type_label(message.if_contains("type")));
        continue;
      }
      const bool main_window =
          string_is(message, "window", "main") && string_is(message, "channel", "brackmoor:invoke");
      const std::string_view label = request_label(message);
      // Admission does not wait: with all permits of its pool taken, a request gets the busy reply
      // at once and the loop stays free for notices.
      auto admission = is_urgent_request(message, application) ? urgent.try_acquire() : ordinary.try_acquire();
      if (!admission) {
        item.reset();
        auto sent = co_await send_invoke_reply(link, *id, error_reply_message(main_window, kBusyText));
        if (!sent) {
          session_error = sent.error();
          stop_reason = "busy-reply-failed";
        }
        continue;
      }
      // The permit travels with the request instead of staying in the loop, so it remains taken
      // while the task runs and the loop moves on.
      tasks.spawn(application.handle_request(
          link, AppRequest{std::move(*item), std::move(*admission), label, *id, main_window}));
      continue;
    }
    // Checked only after the pop found nothing, so messages already queued are handled before the
    // end of input stops the loop. Tasks still running do not hold it open; they are cancelled
    // below.
    if (handle.inbound().finished()) break;

    // Nothing ready: wait for any of the three sources without consuming.
    // Quiet waits: the two that lose are cancelled without an exception each.
    if (tasks.size() > 0) {
      co_await async::first_ready(link->notice_signal.wait_quietly(), tasks.wait_ready_quietly(),
                                  handle.inbound().wait_readable_quietly());
    } else {
      co_await async::first_ready(link->notice_signal.wait_quietly(), handle.inbound().wait_readable_quietly());
    }
  }

  // The loop's own reason wins, then the one recorded by the link. The fixed text remains for
  // input that simply ended.
  std::string reason = stop_reason.value_or(desktop_link_close_reason(*link).value_or("host-input-ended"));
  log_engine_event("session-end", reason);
  co_await application.shutdown_core();
  tasks.cancel_all();
  // Cancelling only asks the tasks to stop. They are joined before the link closes and before this
  // frame, which owns their permits, goes away.
  co_await tasks.join_all();
  co_await handle.close_and_join();
  if (session_error) co_return std::unexpected(*session_error);
  co_return Status{};
}

Task<Status> run_session(common::async::BlockingPool& blocking, int input_fd, int output_fd) {
  auto executor = co_await boost::asio::this_coro::executor;
  // OpenSSL loads its configuration and algorithms on first use: the
  // bootstrap's update key and the start's HTTP client would each wait for
  // part of that, so it is done while the bootstrap line is on its way.
  blocking.post([] { common::http::prepare_tls(); });
  DesktopLinkHandle handle = create_desktop_link(executor, blocking, input_fd, output_fd);

  auto bootstrap = co_await run_bootstrap(handle);
  if (!bootstrap) {
    co_await handle.close_and_join();
    co_return std::unexpected(bootstrap.error());
  }

  auto started = co_await start_application(std::move(bootstrap->request), handle.link,
                                            std::move(bootstrap->services), blocking);
  if (!started) {
    co_await handle.close_and_join();
    co_return std::unexpected(started.error());
  }
  // Refers into the start result, which this frame keeps until the request loop has returned.
  Application& application = *started->application;

  // The main window, one request after the other. The rest of the start
  // runs beside them: nothing the window needs waits for it, and nothing is
  // served before it has ended. Its failure ends the window request still
  // waiting and is the start's error, as it would have come first.
  async::CancellationToken scope;
  // Both steps are named lambdas because a coroutine reaches its captures through the lambda
  // object, which must live until the co_await below. A failed Status is an ordinary value and
  // does not make && cancel the other side, so the scope token does that.
  auto finish = [&]() -> Task<Status> {
    auto finished = co_await std::move(started->finishing);
    if (!finished) scope.cancel();
    co_return finished;
  };
  // The requests go out strictly in turn, so the window has its title before it is shown. The
  // first failure skips the rest: if the create request fails, neither title nor show is sent.
  auto open_window = [&]() -> Task<Status> {
    std::array<std::pair<const char*, bj::object>, 3> window_requests = {{
        {"window-create", bj::object{{"window", "main"}, {"width", 1280}, {"height", 860}}},
        {"window-op", bj::object{{"window", "main"}, {"op", "title"}, {"title", "Wrenhollow"}}},
        {"window-op", bj::object{{"window", "main"}, {"op", "show"}}},
    }};
    for (auto& [method, args] : window_requests) {
      auto answered = co_await send_host_request(handle.link, method, bj::value(std::move(args)), scope);
      if (!answered) co_return std::unexpected(answered.error());
      // The window exists once its create request is answered.
      handle.link->main_window_created.cancel();
    }
    co_return Status{};
  };
  auto [finished, opened] = co_await (finish() && open_window());
  // Both sides have ended by now. If finishing failed and thereby cancelled a window request, both
  // hold errors and the finishing one is returned.
  if (!finished || !opened) {
    co_await application.shutdown_core();
    co_await handle.close_and_join();
    co_return std::unexpected(finished ? opened.error() : finished.error());
  }

  co_return co_await run_request_loop(application, handle);
}

}  // namespace brackmoor::engine
