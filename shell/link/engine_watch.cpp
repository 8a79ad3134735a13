#include "shell/link/engine_watch.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdlib>
#include <thread>

#include "common/text/text.h"
#include "shell/link/bridge.h"
#include "shell/link/engine_thread.h"
#include "shell/link/host_request_handler.h"
#include "shell/link/stop_engine.h"
#include "updates/trial_reports.h"

namespace brackmoor::shell {

namespace engine_watch_detail {

namespace bj = boost::json;

// Runs a report on a thread of its own: it may wait for a dialog and for
// `start_lock`, and the engine thread must stay free for the next start.
void on_report_thread(std::function<void()> report) {
  try {
    std::thread(std::move(report)).detach();
  } catch (const std::system_error&) {
    report();
  }
}

bool start_is_settled(Bridge& bridge, const SelectedStart& start, std::uint64_t generation) {
  return bridge.generation.load() != generation || start.readiness->confirmed();
}

void report_unconfirmed_start(const std::shared_ptr<Bridge>& bridge, const std::shared_ptr<SelectedStart>& start,
                              std::uint64_t generation) {
  std::lock_guard lock(bridge->start_lock);
  if (start_is_settled(*bridge, *start, generation)) return;
  // The trial's engine must have ended before its rollback rewrites the data folder.
  stop_engine(*bridge);
  auto text = start->readiness->report_unconfirmed_start();
  if (!text) return;
  bj::object payload;
  payload["type"] = "service-error";
  payload["message"] = *text;
  bridge->handler->emit_to_all_windows(kEngineEventChannel, payload);
  if (!bridge->handler->has_main_window()) {
    bridge->handler->show_startup_failure(*text);
    bridge->exiting.store(true);
    bridge->handler->request_exit(1);
  }
}

// One tick a second, as long as the start is current and unconfirmed.
// The timer holds the Bridge weakly: the engine thread never holds the last
// reference to the Bridge that owns it.
void tick(const std::weak_ptr<Bridge>& weak, std::shared_ptr<SelectedStart> start, std::uint64_t generation,
          std::chrono::seconds left) {
  auto bridge = weak.lock();
  if (!bridge || start_is_settled(*bridge, *start, generation)) return;
  if (left.count() <= 0) {
    on_report_thread([bridge, start, generation] { report_unconfirmed_start(bridge, start, generation); });
    return;
  }
  auto timer = std::make_shared<boost::asio::steady_timer>(bridge->engine_thread->context(), std::chrono::seconds(1));
  timer->async_wait([weak, start = std::move(start), generation, left, timer](const boost::system::error_code&) {
    tick(weak, start, generation, left - std::chrono::seconds(1));
  });
}

}  // namespace engine_watch_detail

std::chrono::seconds start_watchdog_length() {
  constexpr std::chrono::seconds kDefault{180};
#ifdef BRACKMOOR_FAULT_INJECTION
  if (const char* text = std::getenv("BRACKMOOR_TEST_START_WATCHDOG_SECONDS")) {
    if (auto seconds = common::text::parse_u64(text); seconds && *seconds <= 86'400)
      return std::chrono::seconds(static_cast<long>(*seconds));
  }
#endif
  return kDefault;
}

void report_engine_exit(const std::shared_ptr<Bridge>& bridge, std::uint64_t generation) {
  using namespace engine_watch_detail;
  on_report_thread([bridge, generation] {
    if (bridge->generation.load() != generation) return;
    if (bridge->quit_sent.load()) {
      // The engine ended after it was asked to: the application's end.
      bridge->exiting.store(true);
      stop_engine(*bridge);
      bridge->handler->request_exit(0);
      return;
    }
    const bool had_main = bridge->handler->has_main_window();
    stop_engine(*bridge);
    if (!had_main) {
      bridge->handler->show_startup_failure(kExitedBeforeWindowText);
      bridge->exiting.store(true);
      bridge->handler->request_exit(1);
    }
    bj::object payload;
    payload["message"] = kServiceStoppedText;
    bridge->handler->emit_to_all_windows(kServiceStoppedEvent, payload);
  });
}

void watch_engine_start(const std::shared_ptr<Bridge>& bridge, std::shared_ptr<SelectedStart> start,
                        std::uint64_t generation) {
  const auto length = start_watchdog_length();
  std::weak_ptr<Bridge> weak = bridge;
  bridge->engine_thread->post([weak, start = std::move(start), generation, length]() mutable {
    engine_watch_detail::tick(weak, std::move(start), generation, length);
  });
}

}  // namespace brackmoor::shell
