// A chat model's "browser_snapshot" of a page with one button, through the
// browser tools' provider, beside the page automation's observe_page called
// directly on the same controller, in the same run:
//
//   tool     the provider of the browser unit's tool family (as the engine
//            opens the unit: open_browser_unit over a real core with a
//            project chat, the app lock, a desktop link whose outgoing
//            queue stands in for the writer, and the unit's own resolver,
//            spawner and page automation), the chat's session started by a
//            "browser_navigate" of the provider to
//            tests/browser/pages/button.html on a loopback origin the
//            "browser" setting admits. Timed: one call of "browser_snapshot"
//            with no arguments, from the call to its outcome: the checks of
//            the call (stopped, closing, locked, a valid project chat), the
//            session's gate, its browser's use permit, the bounded call of
//            observe_page under the controller's lock, the snapshot stored
//            with its references, the state event queued to the main window
//            and the answer built as JSON
//   observe  browser::observe_page on the session's own controller and page,
//            timed inside the coroutine that awaits it: what the tool cannot
//            do without
//
// Both run in this process on the same browser, page and threads, so the
// difference is what the tool adds to the observation. The rounds alternate
// between the two, the side that goes first changing each round; ten of
// each first, untimed, then 200 of each; the figures are their medians, and
// `allowed_ms` is 1.3 times the observation's median plus 5 ms. The
// outgoing queue is emptied between rounds, as the writer would, outside
// the timing. Each repetition starts the core, the unit and the browser
// afresh.
//
// The goal, at most 1.3 times the observation plus 5 ms, has no form of its
// own in the goal lines: the second line bounds the tool's median by the
// allowance (ratio <= 1), the first prints the plain ratio.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 300
// bench-goal: browser_snapshot of the button page beside observe_page on the same controller | BM_SnapshotTool:median_ms | BM_SnapshotTool:observe_median_ms | -
// bench-goal: browser_snapshot within 1.3 times observe_page plus 5 ms | BM_SnapshotTool:median_ms | BM_SnapshotTool:allowed_ms | ratio <= 1
#include "app-core/core/app_core.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/service_registry.h"
#include "app-core/core/unit.h"
#include "app-core/core/tool_provider.h"
#include "browser-controller/pages/observation.h"
#include "browser_sessions.h"
#include "common/async/bounded_queue.h"
#include "common/async/runtime.h"
#include "engine/browser/browser_unit.h"
#include "engine/browser/browser_tools.h"
#include "engine/browser/open_browsers.h"
#include "engine/browser/shared_browser.h"
#include "engine/link/desktop_link.h"
#include "engine/unit/unit_context.h"
#include "scratch_core.h"
#include "scratch_folder.h"
#include "services/lock/app_lock.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace brackmoor;
namespace bj = boost::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using common::Result;
using common::async::Task;
using RoundTime = std::expected<double, std::string>;

constexpr const char* kChat = "c1";
constexpr int kWarmRounds = 10;
constexpr int kRounds = 200;

/// The core, the browser unit opened over it and the chat's session, as
/// the engine holds them; ready() or failure() says how the start went.
class SnapshotWorld {
 public:
  SnapshotWorld() : origin_(folder_.path() / "origin.log") {
    if (!origin_.listening()) {
      failure_ = "the loopback origin did not start";
      return;
    }
    if (!open_core()) return;
    if (!open_unit()) return;
    navigate();
  }
  SnapshotWorld(const SnapshotWorld&) = delete;
  SnapshotWorld& operator=(const SnapshotWorld&) = delete;
  ~SnapshotWorld() { close(); }

  bool ready() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  common::async::Runtime& runtime() { return runtime_; }

  /// One "browser_snapshot" through the provider: its seconds, or why it failed.
  RoundTime snapshot_round() {
    core::ToolCallContext context = call_context();
    return runtime_.block_on(timed_tool_call(provider_, std::move(context)));
  }

  /// One observe_page on the session's controller: its seconds, or why it failed.
  RoundTime observe_round() { return runtime_.block_on(timed_observation(session_->browser->controller)); }

  /// Takes what the main window was sent, as the link's writer would; how
  /// many lines that was.
  std::size_t drain_outgoing() {
    std::size_t taken = 0;
    while (std::optional<engine::OutgoingFrame> frame = frames_->try_pop()) {
      (void)engine::seal_frame(*frame);
      ++taken;
    }
    return taken;
  }

  /// Runs the unit's shutdown hook (the sessions' browsers closed, then
  /// the proxies) once.
  void close() {
    if (unit_ && unit_->hooks.shutdown) {
      std::function<Task<void>()> shutdown = std::move(unit_->hooks.shutdown);
      unit_.reset();
      runtime_.block_on(shutdown());
    }
  }

 private:
  bool open_core() {
    const fs::path data = folder_.path() / "data";
    project_ = folder_.path() / "site";
    fs::create_directories(data);
    fs::create_directories(project_);
    bj::object workspace{
        {"setupComplete", true},
        {"projects",
         bj::array{bj::object{{"id", "p1"}, {"name", "Site"}, {"path", project_.string()}, {"access", "full"}}}},
        {"chats", bj::array{bj::object{{"id", kChat},
                                       {"projectId", "p1"},
                                       {"title", "Work"},
                                       {"messages", bj::array()},
                                       {"createdAt", "2026-01-01T00:00:00.000Z"}}}}};
    std::ofstream(data / "workspace.json") << bj::serialize(workspace);
    Result<std::shared_ptr<core::AppCore>> opened =
        core::open_core(bench::scratch_core_args(runtime_, data.string()), core::CoreServices{});
    if (!opened) {
      failure_ = "the core did not open: " + opened.error().display();
      return false;
    }
    core_ = std::move(*opened);
    if (!cell_->bind_application_core(core_)) {
      failure_ = "the core did not bind";
      return false;
    }
    const bj::object setting{{"executable", bench::chromium_wrapper()},
                             {"allowedOrigins", bj::array{bj::value(origin_.origin())}}};
    with_workspace(*core_, [&](core::WorkspaceState& state) { state.settings["browser"] = setting; });
    data_ = data;
    return true;
  }

  bool open_unit() {
    auto [sender, receiver] = common::async::make_bounded_queue<engine::OutgoingFrame>(engine::kOutgoingFrames);
    link_ = std::make_shared<engine::DesktopLink>(std::move(sender));
    frames_.emplace(std::move(receiver));
    // Unlocked, as after a start without a password (an even epoch).
    privacy_lock_ = std::make_shared<services::PrivacyLock>(
        data_ / "app-lock.json", [] { return std::int64_t{0}; }, runtime_.blocking_pool(), std::nullopt, 2);
    const engine::UnitContext context{.data_dir = data_,
                                      .blocking_pool = &runtime_.blocking_pool(),
                                      .link = link_,
                                      .privacy_lock = privacy_lock_,
                                      .credentials = {},
                                      .core_cell = cell_,
                                      .services = &registry_,
                                      .unit = "browser",
                                      .rows_only = false};
    Result<core::Unit> unit = runtime_.block_on(engine::browser_unit::open_browser_unit(context));
    if (!unit) {
      failure_ = "the browser unit did not open: " + unit.error().display();
      return false;
    }
    unit_.emplace(std::move(*unit));
    if (unit_->tool_families.size() != 1 || !unit_->tool_families.front().provider) {
      failure_ = "the browser unit offers no tool family";
      return false;
    }
    provider_ = unit_->tool_families.front().provider;
    Result<std::shared_ptr<engine::browser_unit::SharedBrowserServices>> sessions =
        registry_.need<engine::browser_unit::SharedBrowserServices>("bench");
    if (!sessions || !(*sessions)->shared) {
      failure_ = "the browser unit provided no shared browsers";
      return false;
    }
    service_ = (*sessions)->shared;
    return true;
  }

  /// The session started by the model's navigation to the button page.
  void navigate() {
    core::ToolCallContext context = call_context();
    bj::value arguments(bj::object{{"url", origin_.origin() + "/button.html"}});
    Result<core::ToolOutcome> navigated =
        runtime_.block_on(provider_->call(engine::browser_unit::kBrowserNavigateTool, std::move(arguments), std::move(context)));
    if (!navigated) {
      failure_ = "the navigation failed: " + navigated.error().display();
      return;
    }
    const bj::object* state = navigated->result.if_object();
    if (state == nullptr || state->if_contains("title") == nullptr || state->at("title") != "T") {
      failure_ = "the navigation did not reach the button page: " + bj::serialize(navigated->result);
      return;
    }
    session_ = engine::browser_unit::find_browser_session(*service_, kChat);
    if (!session_ || !session_->browser) failure_ = "the navigation left no session";
  }

  /// What a turn's call in the chat is given; a fresh scope each call.
  core::ToolCallContext call_context() const {
    return core::ToolCallContext{.model = {},
                                 .scope = core::ToolScope{.chat_id = kChat,
                                                          .project_id = "p1",
                                                          .project_name = "Site",
                                                          .project_path = project_.string(),
                                                          .access = "full",
                                                          .internal_chat = false,
                                                          .git_enabled = false},
                                 .message_id = "m1",
                                 .cancel = core::new_cancel_scope(),
                                 .emit_event = nullptr,
                                 .request_approval = nullptr};
  }

  static Task<RoundTime> timed_tool_call(std::shared_ptr<core::ToolProvider> provider, core::ToolCallContext context) {
    std::string name = engine::browser_unit::kBrowserSnapshotTool;
    bj::value arguments(bj::object{});
    const auto started = Clock::now();
    Task<Result<core::ToolOutcome>> calling = provider->call(std::move(name), std::move(arguments), std::move(context));
    Result<core::ToolOutcome> outcome = co_await std::move(calling);
    const std::chrono::duration<double> elapsed = Clock::now() - started;
    if (!outcome) co_return std::unexpected("browser_snapshot failed: " + outcome.error().display());
    const bj::object* answer = outcome->result.if_object();
    const bj::value* elements = answer != nullptr ? answer->if_contains("elements") : nullptr;
    if (elements == nullptr || !elements->is_array() || elements->get_array().size() != 1 ||
        answer->if_contains("snapshotId") == nullptr) {
      co_return std::unexpected("browser_snapshot answered " + bj::serialize(outcome->result));
    }
    co_return elapsed.count();
  }

  static Task<RoundTime> timed_observation(browser::BrowserController& controller) {
    common::async::CancellationToken token;
    const auto started = Clock::now();
    Task<std::expected<browser::PageObservation, browser::BrowserControllerError>> observing =
        browser::observe_page(controller, token);
    std::expected<browser::PageObservation, browser::BrowserControllerError> observed = co_await std::move(observing);
    const std::chrono::duration<double> elapsed = Clock::now() - started;
    if (!observed) co_return std::unexpected("observe_page failed: " + observed.error().text());
    if (observed->data.elements.size() != 1) {
      co_return std::unexpected("the observation held " + std::to_string(observed->data.elements.size()) +
                                " elements, not 1");
    }
    co_return elapsed.count();
  }

  bench::ScratchFolder folder_{"snapshot-bench-"};
  bench::LoopbackOrigin origin_;
  // As the engine's run time is made (engine/main.cpp).
  common::async::Runtime runtime_{common::async::RuntimeOptions{.io_threads = 2,
                                                                .blocking_threads = 0,
                                                                .blocking_threads_at_start = 2}};
  fs::path data_;
  fs::path project_;
  std::shared_ptr<core::CoreHandleCell> cell_ = std::make_shared<core::CoreHandleCell>();
  std::shared_ptr<core::AppCore> core_;
  std::shared_ptr<services::PrivacyLock> privacy_lock_;
  engine::DesktopLinkPtr link_;
  std::optional<common::async::QueueReceiver<engine::OutgoingFrame>> frames_;
  core::ServiceRegistry registry_;
  std::optional<core::Unit> unit_;
  std::shared_ptr<core::ToolProvider> provider_;
  std::shared_ptr<engine::browser_unit::BrowserService> service_;
  std::shared_ptr<engine::browser_unit::SharedBrowserSession> session_;
  std::string failure_;
};

void BM_SnapshotTool(benchmark::State& state) {
  if (!bench::chromium_installed(state)) return;
  SnapshotWorld world;
  if (!world.ready()) {
    state.SkipWithError(world.failure().c_str());
    return;
  }
  for (auto _ : state) {
    std::vector<double> tool_ms;
    std::vector<double> observe_ms;
    std::size_t events = 0;
    for (int round = 0; round < kWarmRounds + kRounds; ++round) {
      RoundTime tool = std::unexpected(std::string());
      RoundTime observed = std::unexpected(std::string());
      if (round % 2 == 0) {
        tool = world.snapshot_round();
        observed = world.observe_round();
      } else {
        observed = world.observe_round();
        tool = world.snapshot_round();
      }
      events += world.drain_outgoing();
      if (!tool || !observed) {
        state.SkipWithError((tool ? observed.error() : tool.error()).c_str());
        return;
      }
      if (round < kWarmRounds) continue;
      tool_ms.push_back(*tool * 1e3);
      observe_ms.push_back(*observed * 1e3);
    }
    // Every snapshot sends the chat's state to the main window.
    if (events < static_cast<std::size_t>(kWarmRounds + kRounds)) {
      state.SkipWithError("the snapshots sent fewer state events than there were snapshots");
      return;
    }
    const double observe_median = bench::median_of(observe_ms);
    state.counters["median_ms"] = bench::median_of(tool_ms);
    state.counters["observe_median_ms"] = observe_median;
    state.counters["allowed_ms"] = 1.3 * observe_median + 5;
    state.counters["rounds"] = kRounds;
  }
  world.close();
}
BENCHMARK(BM_SnapshotTool)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
