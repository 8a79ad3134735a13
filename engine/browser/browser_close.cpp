#include "engine/browser/browser_close.h"

#include "browser-controller/launch/browser_shutdown.h"
#include "browser-controller/launch/profile_sweep.h"
#include "common/async/offload.h"
#include "common/async/task_set.h"
#include "engine/browser/browser_unit.h"
#include "engine/browser/browser_surface.h"
#include "engine/browser/open_browsers.h"
#include "engine/browser/shared_browser.h"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace brackmoor::engine::browser_unit {
namespace {

namespace async = common::async;

/// The session's controller taken out of its browser: the browser taken
/// from the unit's open ones (whoever takes it closes it, so the unit's
/// shutdown never closes it twice), its operations cancelled and every use
/// permit had, so no step still works on it; the permits go back at once,
/// and the steps after find the browser closed. Nothing when someone else
/// took it first.
Task<std::optional<browser::BrowserController>> take_session_controller(BrowserService& service,
                                                                        SharedBrowserSession& session) {
  const std::shared_ptr<BrowserServices>& unit = service.parts.browser;
  std::shared_ptr<OpenBrowser> open = unit && unit->browsers ? unit->browsers->take(session.open_id) : nullptr;
  if (!open) co_return std::nullopt;
  open->operations.cancel();
  {
    const async::Permit all = co_await open->use.acquire(kBrowserUsePermits);
    if (!open->controller.owned) co_return std::nullopt;
    std::optional<browser::BrowserController> taken(std::move(open->controller));
    co_return taken;
  }
}

/// Closes a session taken out of the map, its token already cancelled, and
/// yields its chat id; the close's failure is let go.
Task<std::string> close_session_task(std::shared_ptr<BrowserService> service,
                                     std::shared_ptr<SharedBrowserSession> session) {
  std::optional<browser::BrowserController> controller = co_await take_session_controller(*service, *session);
  if (controller) {
    const browser::ShutdownResult closed = co_await browser::close_browser_session(std::move(*controller));
    (void)closed;
  }
  co_return session->chat_id;
}

/// The chat's session taken out of the map, or none.
std::shared_ptr<SharedBrowserSession> take_browser_session(BrowserService& service, std::string_view chat_id) {
  auto sessions = service.sessions.lock();
  const auto found = sessions->find(chat_id);
  if (found == sessions->end()) return nullptr;
  std::shared_ptr<SharedBrowserSession> session = std::move(found->second);
  sessions->erase(found);
  return session;
}

}  // namespace

Task<void> close_chat_browser(std::shared_ptr<BrowserService> service, std::string chat_id) {
  // A close left half done would keep a browser nobody can reach: once
  // begun it runs to its end, whoever stops waiting for it.
  co_await boost::asio::this_coro::reset_cancellation_state(
      [](boost::asio::cancellation_type) { return boost::asio::cancellation_type::none; });
  const async::Permit gate = co_await service->start_gate.acquire();
  std::shared_ptr<SharedBrowserSession> session = take_browser_session(*service, chat_id);
  if (!session) co_return;
  // Hidden first, so the window never shows a surface of a closed browser.
  if (surface_chat(*service) == chat_id) hide_browser_surface(*service);
  session->token.cancel();
  emit_closed_shared_browser_state(*service, chat_id);
  Task<std::string> close = close_session_task(std::move(service), std::move(session));
  (void)co_await std::move(close);
}

Task<void> close_all_browsers(std::shared_ptr<BrowserService> service) {
  {
    // Before the gate: a start holding it ends on its cancelled token
    // instead of holding this close up. Once the app is closing the
    // cancelled token stays, so nothing starts again.
    auto root = service->root_token.lock();
    root->cancel();
    if (!service->closing.load()) *root = async::CancellationToken();
  }
  hide_browser_surface(*service);
  const async::Permit gate = co_await service->start_gate.acquire();
  std::vector<std::shared_ptr<SharedBrowserSession>> sessions = take_all_browser_sessions(*service);
  if (sessions.empty()) co_return;
  // Dropped with this call: a caller that stops waiting aborts the closes
  // still running.
  async::TaskSet<std::string> closes(co_await boost::asio::this_coro::executor);
  for (std::shared_ptr<SharedBrowserSession>& session : sessions) {
    session->token.cancel();
    Task<std::string> close = close_session_task(service, std::move(session));
    closes.spawn(std::move(close));
  }
  while (std::optional<async::TaskOutcome<std::string>> ended = co_await closes.next()) {
    if (ended->kind == async::TaskOutcomeKind::Value && ended->value) {
      emit_closed_shared_browser_state(*service, *ended->value);
    }
  }
}

Task<void> shut_down_browser_service(std::shared_ptr<BrowserService> service) {
  service->closing.store(true);
  service->root_token.lock()->cancel();
  co_await close_all_browsers(service);
  std::vector<browser::TaskHandle> frame_tasks;
  service->tasks.lock()->swap(frame_tasks);
  const std::chrono::steady_clock::duration limit = kSurfaceTaskStopLimit;
  for (browser::TaskHandle& task : frame_tasks) co_await task.end_within(limit);
}

Task<void> sweep_profile_root(std::shared_ptr<BrowserService> service) {
  if (!service->parts.blocking_pool) co_return;
  auto sweep = [root = service->profile_root] { browser::sweep_stale_profiles(root); };
  try {
    co_await async::offload(*service->parts.blocking_pool, std::move(sweep));
  } catch (const std::exception&) {
    // What the sweep left stays for the next start's.
  }
}

}  // namespace brackmoor::engine::browser_unit
