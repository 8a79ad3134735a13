#include "browser-controller/launch/browser_shutdown.h"

#include "common/async/oneshot.h"
#include "common/async/timeouts.h"
#include "common/os/files.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <csignal>
#include <cerrno>
#include <utility>
#include <vector>

namespace brackmoor::browser {

namespace async = common::async;
using async::Task;
using Duration = std::chrono::steady_clock::duration;

namespace {

constexpr std::string_view kBrowserCloseTimedOut = "browser close timed out";

Duration wait_limit([[maybe_unused]] const OwnedBrowser& owned) {
#ifdef BRACKMOOR_FAULT_INJECTION
  if (owned.faults.wait_limit) return *owned.faults.wait_limit;
#endif
  return kShutdownWait;
}

std::string system_text(const std::error_code& error) { return common::os::describe_error(error); }

/// The exit status once the leader exited within `limit`, nothing when the
/// limit passed first, or the wait's own failure.
Task<std::expected<std::optional<common::os::ExitStatus>, std::string>> wait_for_exit(common::os::Child& child,
                                                                                      Duration limit) {
  try {
    co_return co_await async::with_timeout(child.wait(), limit);
  } catch (const boost::system::system_error& error) {
    co_return std::unexpected(system_text(std::error_code(error.code().value(), std::system_category())));
  }
}

/// Releases a leader that was seen to exit: it is reaped at once, then what
/// comes back of it: its group's members every 10 ms for up to a second
/// while one is still running, and its crash handler, in a session of its
/// own, apart on the blocking pool.
Task<void> release_exited_child(OwnedBrowser& owned) {
  const BrowserLeftovers leftovers = reap_exited_leader(owned.child);
  const auto deadline = std::chrono::steady_clock::now() + kLeftoverReapBound;
  while (!reap_group_leftovers(leftovers) && std::chrono::steady_clock::now() < deadline) {
    co_await async::sleep_for(kLeftoverReapStep);
  }
  reap_adopted_leftovers_apart(leftovers, owned.blocking_pool());
}

Task<DevToolsResult> close_browser(std::shared_ptr<SharedBrowser> browser) {
  auto permit = co_await browser->lock.acquire();
  co_return co_await browser->client.command("Browser.close");
}

Task<void> empty_known_targets(std::shared_ptr<KnownTargets> targets) {
  auto permit = co_await targets->lock.acquire();
  targets->ids.clear();
}

/// Step 3: nothing, or its one text.
Task<std::optional<std::string>> close_or_forget(OwnedBrowser& owned, Duration limit) {
  std::shared_ptr<SharedBrowser> browser = std::move(owned.browser);
  if (!browser) {
    co_await empty_known_targets(owned.known_targets);
    co_return std::nullopt;
  }
  // A connection that ended already, or a browser that exited (a child of
  // it may hold the pipe), has no browser to ask: the process step ends
  // what is left of it.
  if (browser->client.ended() || (owned.child && owned.child->try_wait())) {
    browser->client.close();
    co_return std::nullopt;
  }
  std::optional<DevToolsResult> answer = co_await async::with_timeout(close_browser(browser), limit);
  // The connection has served: ending it lets its task end at once, and a
  // browser that would not close sees its input end.
  browser->client.close();
  if (!answer) co_return std::string(kBrowserCloseTimedOut);
  // A browser may close its pipe as it goes instead of answering: it went, as asked.
  if (!*answer && answer->error().kind != DevToolsError::Kind::Closed) {
    co_return "browser close: " + answer->error().text();
  }
  co_return std::nullopt;
}

Task<std::expected<void, ProxyError>> close_proxy(ProxyHandle& proxy, [[maybe_unused]] const OwnedBrowser& owned) {
#ifdef BRACKMOOR_FAULT_INJECTION
  if (owned.faults.proxy_close_hangs) {
    co_await async::sleep_for(std::chrono::hours(1));
  }
  if (owned.faults.proxy_close_error) {
    (void)co_await close_local_proxy(proxy);
    co_return std::unexpected(*owned.faults.proxy_close_error);
  }
#endif
  co_return co_await close_local_proxy(proxy);
}

/// Step 8: nothing, or its one text.
Task<std::optional<std::string>> close_owned_proxy(OwnedBrowser& owned, Duration limit) {
  std::optional<ProxyHandle> proxy = std::exchange(owned.proxy, std::nullopt);
  if (!proxy) co_return std::nullopt;
  std::optional<std::expected<void, ProxyError>> closed = co_await async::with_timeout(close_proxy(*proxy, owned), limit);
  if (!closed) co_return "proxy close timed out";
  if (!*closed) co_return "proxy close: " + closed->error().text();
  co_return std::nullopt;
}

/// Step 9: nothing, or its one text; the folder stays in the record.
std::optional<std::string> remove_owned_folder(OwnedBrowser& owned) {
  if (!owned.profile_folder) return std::nullopt;
#ifdef BRACKMOOR_FAULT_INJECTION
  if (owned.faults.removal_error) {
    return "profile removal: " + BrowserIoError::system(*owned.faults.removal_error).text();
  }
#endif
  auto removed = owned.profile_folder->remove();
  if (!removed) return "profile removal: " + removed.error().text();
  return std::nullopt;
}

/// The leader's kill; a leader already gone counts as killed.
std::optional<std::error_code> kill_leader([[maybe_unused]] OwnedBrowser& owned, pid_t leader) {
#ifdef BRACKMOOR_FAULT_INJECTION
  if (owned.faults.kill_error) return owned.faults.kill_error;
  if (owned.faults.kill_sends_nothing) return std::nullopt;
#endif
  if (::kill(leader, SIGKILL) != 0 && errno != ESRCH) return common::os::last_error();
  return std::nullopt;
}

bool job_may_be_terminated([[maybe_unused]] const OwnedBrowser& owned) {
#ifdef BRACKMOOR_FAULT_INJECTION
  return !owned.faults.kill_error && !owned.faults.kill_sends_nothing;
#else
  return true;
#endif
}

}  // namespace

void terminate_browser_job(OwnedBrowser& owned) {
  if (owned.child && job_may_be_terminated(owned)) owned.child->kill_tree(SIGKILL);
}

Task<std::optional<std::string>> stop_owned_browser_process(OwnedBrowser& owned) {
  if (!owned.child) co_return std::nullopt;
  const Duration limit = wait_limit(owned);
  common::os::Child& child = *owned.child;

  std::expected<std::optional<common::os::ExitStatus>, std::string> first;
#ifdef BRACKMOOR_FAULT_INJECTION
  if (owned.faults.wait_error) first = std::unexpected(system_text(*owned.faults.wait_error));
#endif
  if (first && !*first) first = co_await wait_for_exit(child, limit);
  // A failed wait leaves the group alone here; step 7 still ends it.
  if (!first) co_return "wait failed: " + first.error();
  if (*first) {
    terminate_browser_job(owned);
    co_await release_exited_child(owned);
    co_return std::nullopt;
  }

  terminate_browser_job(owned);
  if (const std::optional<std::error_code> refused = kill_leader(owned, child.id())) {
    if (!child.try_wait()) co_return "kill request failed: " + system_text(*refused);
  }

  std::expected<std::optional<common::os::ExitStatus>, std::string> second;
#ifdef BRACKMOOR_FAULT_INJECTION
  if (owned.faults.wait_after_kill_error) second = std::unexpected(system_text(*owned.faults.wait_after_kill_error));
#endif
  if (second && !*second) second = co_await wait_for_exit(child, limit);
  if (!second) co_return "wait after kill failed: " + second.error();
  if (!*second) co_return "process did not exit after kill";
  co_await release_exited_child(owned);
  co_return std::nullopt;
}

namespace {

/// The steps; after a failed start, a browser that does not take its
/// Browser.close is no failure of the clean-up: the start failed on that
/// browser, and the process step ends it all the same.
Task<ShutdownResult> run_shutdown(OwnedBrowser& owned, bool after_failed_start) {
  const Duration limit = wait_limit(owned);
  std::vector<std::string> failures;

  // 1. The target-watch task.
  if (auto token = std::exchange(owned.target_watch_token, std::nullopt)) token->cancel();
  if (auto task = std::exchange(owned.target_watch_task, std::nullopt)) co_await task->stop(limit);

  // 2. The page tasks, one after another.
  owned.background_tasks.token.cancel();
  for (TaskHandle& task : take_controller_tasks(owned.background_tasks)) co_await task.stop(limit);

  // 3. Browser.close, or the known targets emptied.
  // After a failed start a browser that does not answer is no clean-up
  // failure: the process step ends it regardless. Its answered failure is.
  if (auto text = co_await close_or_forget(owned, limit);
      text && !(after_failed_start && *text == kBrowserCloseTimedOut)) {
    failures.push_back(std::move(*text));
  }

  // 4. The connection's task.
  if (auto task = std::exchange(owned.handler_task, std::nullopt)) co_await task->stop(limit);

  // 5. The process.
  if (auto text = co_await stop_owned_browser_process(owned)) {
    failures.push_back(fmt::format("owned browser process: {}", *text));
  }

  // 6. The stderr drain.
  if (auto token = std::exchange(owned.stderr_drain_token, std::nullopt)) token->cancel();
  if (auto task = std::exchange(owned.stderr_drain_task, std::nullopt)) co_await task->stop(limit);

  // 7. The job closed: a process that would not end goes with its group now.
  if (owned.child) owned.child->kill_tree(SIGKILL);

  // 8. The proxy.
  if (auto text = co_await close_owned_proxy(owned, limit)) failures.push_back(std::move(*text));

  // 9. The profile folder.
  if (auto text = remove_owned_folder(owned)) failures.push_back(std::move(*text));

  // 10.
  if (failures.empty()) co_return ShutdownResult();
  co_return std::unexpected(BrowserControllerError::cleanup(fmt::format("{}", fmt::join(failures, "; "))));
}

/// What a shutdown that was stopped before its end reports: only a run time
/// that stopped under it gets here, and the drop rule then ends what is left.
constexpr std::string_view kShutdownCutShort = "browser shutdown stopped before its end";

/// The text of a failure that escaped the steps, so the caller still hears of it.
std::string escaped_failure_text() {
  try {
    throw;
  } catch (const std::exception& failure) {
    return std::string("browser shutdown failed: ") + failure.what();
  } catch (...) {
    return "browser shutdown failed";
  }
}

Task<void> fail_startup_apart(std::unique_ptr<OwnedBrowser> owned, BrowserControllerError error,
                              async::OneShotSender<BrowserControllerError> sender) {
  ShutdownResult cleaned;
  try {
    cleaned = co_await run_shutdown(*owned, true);
  } catch (...) {
    cleaned = std::unexpected(BrowserControllerError::cleanup(escaped_failure_text()));
  }
  owned.reset();  // whatever the steps left goes by the drop rule
  if (cleaned) {
    sender.send(std::move(error));
  } else {
    sender.send(BrowserControllerError::startup_and_cleanup(error.text(), cleaned.error().text()));
  }
}

Task<void> close_session_apart(BrowserController controller, async::OneShotSender<ShutdownResult> sender) {
  if (controller.pages) controller.pages->state.pages.clear();
  ShutdownResult result;
  try {
    if (controller.owned) result = co_await run_shutdown(*controller.owned, false);
  } catch (...) {
    result = std::unexpected(BrowserControllerError::cleanup(escaped_failure_text()));
  }
  drop_browser_controller(controller);
  sender.send(std::move(result));
}

}  // namespace

Task<ShutdownResult> shutdown_owned_browser(OwnedBrowser& owned) { return run_shutdown(owned, false); }

// Both run their steps in a task of their own that nothing cancels: a caller
// that stops waiting (its request ended, its own caller cancelled) never
// leaves a browser half closed. The task owns what it closes.

Task<BrowserControllerError> fail_startup_after_cleanup(std::unique_ptr<OwnedBrowser> owned,
                                                        BrowserControllerError error) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto [sender, receiver] = async::make_oneshot<BrowserControllerError>();
  boost::asio::co_spawn(executor, fail_startup_apart(std::move(owned), error, std::move(sender)),
                        boost::asio::detached);
  std::optional<BrowserControllerError> failed = co_await receiver.receive();
  if (!failed) co_return BrowserControllerError::startup_and_cleanup(error.text(), std::string(kShutdownCutShort));
  co_return std::move(*failed);
}

Task<ShutdownResult> close_browser_session(BrowserController controller) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto [sender, receiver] = async::make_oneshot<ShutdownResult>();
  boost::asio::co_spawn(executor, close_session_apart(std::move(controller), std::move(sender)),
                        boost::asio::detached);
  std::optional<ShutdownResult> result = co_await receiver.receive();
  if (!result) co_return std::unexpected(BrowserControllerError::cleanup(std::string(kShutdownCutShort)));
  co_return std::move(*result);
}

}  // namespace brackmoor::browser
