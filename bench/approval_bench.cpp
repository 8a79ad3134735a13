// An approval's round trip inside the engine: request_approval shows its
// "approval" event to the main window, a window double answers it at once
// through the dispatcher's "approval" command, and the waiting work resumes
// with the answer. No command starts an approval from outside, so it is
// timed in-process; beside it the dispatcher's "state" call on the same
// core, the floor of any command.
//
// scripts/bench runs it (bench/README.md):
// bench-limit: 60
// bench-goal: approval round trip, in process | BM_ApprovalRoundTripInProcess:median_us | BM_StateCallInProcess:median_us | < 500 us
#include "app-core/core/action_host.h"
#include "app-core/core/app_core.h"
#include "app-core/core/app_lock_host.h"
#include "app-core/core/approvals.h"
#include "app-core/core/dispatch.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/window_event_sink.h"
#include "common/async/runtime.h"
#include "common/json/json.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <benchmark/benchmark.h>

#include "scratch_core.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace core = brackmoor::core;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;
using brackmoor::common::async::Task;

/// Host actions succeed with nothing to say; the app lock is open.
class QuietHost final : public core::ActionHost, public core::AppLockHost {
 public:
  // ActionHost
  Task<brackmoor::common::Result<core::HostActionOutcome>> host_action(std::string, bj::object,
                                                                       core::HostActionContext) override {
    co_return core::HostActionOutcome{};
  }
  Task<void> release_chat(std::string) override { co_return; }
  std::optional<bj::value> take_cloud_entry(std::string_view, std::string_view, std::string_view) override {
    return std::nullopt;
  }
  Task<void> shutdown() override { co_return; }

  // AppLockHost
  Task<brackmoor::common::Result<bj::value>> boot_ready() override { co_return bj::value(); }
  Task<brackmoor::common::Result<bj::value>> app_lock_state() override {
    co_return bj::value(bj::object{{"configured", false}, {"locked", false}, {"requireOnStartup", false},
                                   {"remainingDelayMs", 0}});
  }
  Task<brackmoor::common::Result<bj::value>> unlock_app(bj::value) override { co_return bj::value(); }
  Task<brackmoor::common::Result<bj::value>> lock_app_now() override { co_return bj::value(); }
  Task<brackmoor::common::Result<bj::value>> configure_app_lock(bj::value) override { co_return bj::value(); }
  brackmoor::common::Status ensure_unlocked() override { return {}; }
};

/// Answers every approval it is shown, accepting, as the front end's button would.
class AnsweringWindow final : public core::WindowEventSink {
 public:
  void deliver(bj::value event) override {
    const bj::object& object = event.as_object();
    if (object.at("type") != "approval") return;
    bj::value args(bj::object{{"id", object.at("id")}, {"accept", true}});
    std::shared_ptr<core::AppCore> app = core_.lock();
    boost::asio::co_spawn(boost::asio::make_strand(app->executor), answer(app, std::move(args)),
                          boost::asio::detached);
  }
  void attach(const std::shared_ptr<core::AppCore>& app) { core_ = app; }

 private:
  static Task<void> answer(std::shared_ptr<core::AppCore> app, bj::value args) {
    auto replied = co_await core::dispatch_core_command(std::move(app), "approval", std::move(args));
    if (!replied) std::abort();
  }

  std::weak_ptr<core::AppCore> core_;
};

/// A started core over a scratch folder with one project and no chats.
struct AnsweringCore {
  explicit AnsweringCore(brackmoor::common::async::Runtime& runtime) {
    char data_template[] = "/tmp/brackmoor-bench-XXXXXX";
    data = ::mkdtemp(data_template);
    std::ofstream(fs::path(data) / "workspace.json")
        << R"({"setupComplete":true,"projects":[{"id":"p1","name":"Project","path":"/tmp","access":"workspace"}],"chats":[]})";
    auto host = std::make_shared<QuietHost>();
    // Only the roles an approval and the "state" call reach are provided.
    auto roles = std::make_shared<core::ServiceRegistry>();
    (void)roles->provide<core::ActionHost>("bench", host);
    (void)roles->provide<core::AppLockHost>("bench", host);
    core::CoreServices services;
    services.host = std::make_shared<core::DesktopHost>(std::move(roles));
    services.events = window;
    app = core::open_core(brackmoor::bench::scratch_core_args(runtime, data), std::move(services)).value();
    window->attach(app);
    with_run_state(*app, [](core::RunState& run) {
      run.ready = true;
      run.locked = false;
    });
  }
  ~AnsweringCore() {
    app.reset();
    fs::remove_all(data);
  }
  std::string data;
  std::shared_ptr<AnsweringWindow> window = std::make_shared<AnsweringWindow>();
  std::shared_ptr<core::AppCore> app;
};

/// Times `step` once per iteration and reports the median and 90th percentile.
template <class Step>
void timed(benchmark::State& state, Step step) {
  std::vector<double> micros;
  for (auto _ : state) {
    auto started = Clock::now();
    step();
    auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    state.SetIterationTime(elapsed / 1e6);
    micros.push_back(elapsed);
  }
  brackmoor::bench::report_latencies(state, std::move(micros));
}

void BM_ApprovalRoundTripInProcess(benchmark::State& state) {
  brackmoor::common::async::Runtime runtime;
  AnsweringCore opened(runtime);
  timed(state, [&] {
    bj::object request{{"chatId", "c1"}, {"title", "Run the tests?"}, {"detail", "npm test"}, {"path", "/tmp"}};
    if (!runtime.block_on(core::request_approval(opened.app, std::move(request), core::new_cancel_scope()))) {
      std::abort();
    }
  });
  if (!with_run_state(*opened.app, [](core::RunState& run) { return run.approvals.empty(); })) std::abort();
}
BENCHMARK(BM_ApprovalRoundTripInProcess)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);

void BM_StateCallInProcess(benchmark::State& state) {
  brackmoor::common::async::Runtime runtime;
  AnsweringCore opened(runtime);
  timed(state, [&] {
    auto reply = runtime.block_on(core::dispatch_core_command(opened.app, "state", bj::value(bj::object())));
    if (!reply) std::abort();
    benchmark::DoNotOptimize(reply);
  });
}
BENCHMARK(BM_StateCallInProcess)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(5000);

}  // namespace

BENCHMARK_MAIN();
