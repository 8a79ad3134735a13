#include "engine/engine_application.h"

#include "app-core/core/app_core.h"
#include "app-core/core/events.h"
#include "app-core/core/requests.h"
#include "app-core/core/saving.h"
#include "app-core/core/window_event_sink.h"
#include "app-core/mutate/mutation.h"
#include "app-core/neighbours/core_turn_neighbours.h"
#include "app-core/prompt_queue/prompt_queue_runner.h"
#include "app-core/prompt_queue/queue_drain_runner.h"
#include "app-core/prompt_queue/send_task.h"
#include "app-core/questions/native_question_commands.h"
#include "app-core/turn/compaction.h"
#include "app-core/turn/turn_run.h"
#include "common/async/offload.h"
#include "common/errors/internal_failure.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "engine/app_native_environment.h"
#include "engine/file_tools/file_tools_subsystem.h"
#include "engine/host/host_services.h"
#include "engine/host/legacy_key.h"
#include "engine/host/native_helpers.h"
#include "engine/provider_runtime.h"
#include "engine/request_handler.h"
#include "engine/tool_registry.h"
#include "engine/window_events.h"
#include "records/record_stores/record_stores.h"
#include "services/credentials/credential_access.h"
#include "services/storage/private_storage.h"

#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <system_error>

namespace brackmoor::engine {

namespace {

namespace fs = std::filesystem;

constexpr const char* kPetServiceClosedText = "Pet service is closed.";

/// The core's window event sink: the emitter for window "main".
class CoreEventSink final : public core::WindowEventSink {
 public:
  explicit CoreEventSink(std::shared_ptr<WindowEventEmitter> emitter) : emitter_(std::move(emitter)) {}
  void deliver(bj::value event) override { emitter_->emit(std::move(event)); }
  void deliver_written(core::WrittenEvent event) override { emitter_->emit_written(std::move(event)); }

 private:
  std::shared_ptr<WindowEventEmitter> emitter_;
};

class EngineHandler final : public AppHandler {
 public:
  explicit EngineHandler(std::shared_ptr<host::HostServices> host) : host_(std::move(host)) {}

  Task<Result<int>> handle_host_notice(bj::object notice) override {
    auto type = common::json::string_member(notice, "type");
    auto event = common::json::string_member(notice, "event");
    if (type == "app-quit" || (type == "app-event" && event == "before-quit")) co_return kFlowQuit;
    // With no pet windows to keep alive, closing the main window ends the app.
    if (type == "window-event" && event == "close" &&
        common::json::string_member(notice, "window") == "main") {
      co_return kFlowQuit;
    }
    co_return kFlowContinue;
  }

  /// The host side of closing: nothing else ends the services' children or
  /// closes their stores on a normal quit.
  Task<void> shutdown() override { co_await host_->shutdown(); }

  /// A pet window's control request: refused while the app lock is engaged,
  /// before the window is looked at.
  Task<Result<bj::value>> pet_control_action(std::string, std::string, bj::value) {
    if (auto unlocked = host_->ensure_unlocked(); !unlocked) co_return std::unexpected(std::move(unlocked.error()));
    co_return std::unexpected(CoreError::invalid(kPetServiceClosedText));
  }

 private:
  std::shared_ptr<host::HostServices> host_;
};

/// Test builds answer two extra methods that break a request on purpose.
Task<std::optional<bj::value>> injected_fault(core::AppCore& core, std::string_view method) {
#ifdef BRACKMOOR_FAULT_INJECTION
  if (method == "test:internal-failure") common::fail_internal("injected failure");
  if (method == "test:break-core-lock") {
    auto held = core.core.lock();
    common::fail_internal("injected failure while holding the core lock");
  }
#else
  (void)core;
  (void)method;
#endif
  co_return std::nullopt;
}

class EngineApplication final : public Application {
 public:
  EngineApplication(std::shared_ptr<core::AppCore> core, std::shared_ptr<host::HostServices> host)
      : core_(std::move(core)), host_(std::move(host)), handler_(host_) {
    routes_.asset = [this](const bj::object& request) -> Task<Result<bj::value>> {
      co_return bj::value(co_await host_->serve_asset_request(request));
    };
    routes_.core = [this](std::string method, bj::value args) -> Task<Result<common::json::OutgoingValue>> {
      if (auto fault = co_await injected_fault(*core_, method)) co_return std::move(*fault);
      co_return co_await core::serve_main_window_command(core_, std::move(method), std::move(args));
    };
    routes_.pet = [this](std::string window, std::string method, bj::value args) -> Task<Result<bj::value>> {
      co_return co_await handler_.pet_control_action(std::move(window), std::move(method), std::move(args));
    };
    routes_.core_is_healthy = [this] { return core_is_healthy(); };
  }

  AppHandler& handler() override { return handler_; }

  Task<bool> handle_request(DesktopLinkPtr link, AppRequest request) override {
    return handle_app_request(routes_, std::move(link), std::move(request));
  }

  bool core_is_healthy() const override { return core::core_is_healthy(*core_); }

  Task<void> shutdown_subagents() override {
    core::begin_core_shutdown(*core_);
    // Usage reports already handed over are written before the host closes the ledger.
    co_await core::settle_usage_recordings(*core_, std::chrono::seconds(10));
  }

 private:
  std::shared_ptr<core::AppCore> core_;
  std::shared_ptr<host::HostServices> host_;
  EngineHandler handler_;
  RequestRoutes routes_;
};

/// The parts of the core that commands hand their work to.
core::CoreWork core_work() {
  core::CoreWork work;
  work.mutations = std::make_shared<core::MutationRunner>();
  work.compaction = std::make_shared<core::ManualChatCompaction>();
  work.questions = std::make_shared<core::NativeQuestionCommands>();
  work.prompt_queue = std::make_shared<core::PromptQueueRunner>();
  work.turns = std::make_shared<core::SendPromptTurns>();
  work.drain = std::make_shared<core::QueueDrainRunner>();
  work.turn_runner = std::make_shared<core::TurnRunner>();
  return work;
}

/// The runtime folder contains or equals the data folder, compared by whole
/// path components.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  auto in = inner.begin();
  for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
    if (in == inner.end() || *in != *out) return false;
  }
  return true;
}

Status check_folders(const StartRequest& request, fs::path& root, fs::path& profile) {
  std::error_code error;
  if (!request.root.is_absolute() || !request.profile.is_absolute() || !request.executable.is_absolute() ||
      !fs::is_directory(request.profile, error)) {
    return std::unexpected(CoreError::invalid(kInvalidDirectoriesText));
  }
  root = fs::canonical(request.root, error);
  if (error) return std::unexpected(CoreError::storage(error.message()));
  profile = fs::canonical(request.profile, error);
  if (error) return std::unexpected(CoreError::storage(error.message()));
  if (lies_within(profile, root)) return std::unexpected(CoreError::invalid(kSeparateDirectoriesText));
  return {};
}

Result<std::string> read_reporting_skill(const fs::path& root) {
  auto text = services::read_private_file(root / "skills" / "project-review.md", kReportingSkillLimit);
  if (!text) return std::unexpected(CoreError::storage(std::move(text.error())));
  if (!*text) return std::unexpected(CoreError::invalid(kReportingSkillMissingText));
  if (!common::text::is_valid_utf8(**text)) return std::unexpected(CoreError::invalid(kReportingSkillEncodingText));
  return std::move(**text);
}

/// Start-up completion: the core becomes reachable, the lock state is
/// recorded and saved, and the host chain's start command is taken.
Task<Status> complete_start(std::shared_ptr<core::CoreHandleCell> cell, std::shared_ptr<core::AppCore> core,
                            std::shared_ptr<host::HostServices> host) {
  if (auto bound = cell->bind_application_core(core); !bound) co_return bound;
  auto [state, locked] = co_await host->host_lock_state();
  core::set_app_locked(*core, locked);
  if (auto saved = co_await core::save_workspace(core); !saved) co_return saved;
  auto start = co_await host->start_command();
  if (!start) co_return std::unexpected(std::move(start.error()));
  co_return Status{};
}

}  // namespace

Task<Result<std::unique_ptr<Application>>> start_application(
    StartRequest request, DesktopLinkPtr link,
    // Its update runtime and Git options go to the
    // update and Git services when those are built.
    [[maybe_unused]] std::shared_ptr<const SessionServices> services, common::async::BlockingPool& blocking_pool) {
  // The key is needed only here; it is wiped on every path when it goes.
  auto master_key = std::exchange(request.master_key, std::nullopt);

  fs::path root;
  fs::path profile;
  if (auto checked = check_folders(request, root, profile); !checked) co_return std::unexpected(checked.error());

  auto reporting_skill = read_reporting_skill(root);
  if (!reporting_skill) co_return std::unexpected(std::move(reporting_skill.error()));

  auto privacy_lock = services::open_privacy_lock(profile, blocking_pool);
  if (!privacy_lock) co_return std::unexpected(CoreError::storage(std::move(privacy_lock.error())));
  auto boot_flag = std::make_shared<std::atomic<bool>>(false);
  auto core_cell = std::make_shared<core::CoreHandleCell>();
  auto native_helpers = host::new_native_helpers(request.executable, profile);
  if (!native_helpers) co_return std::unexpected(std::move(native_helpers.error()));

  auto credential_key = services::new_credential_key(std::move(master_key));
  master_key.reset();
  if (!credential_key) co_return std::unexpected(CoreError::service(std::move(credential_key.error())));
  auto credentials = services::new_credential_access(*credential_key, host::legacy_key_source(*native_helpers),
                                                     [lock = *privacy_lock] { return !services::is_app_locked(*lock); });

  auto environment = std::make_shared<AppNativeEnvironment>(std::move(*reporting_skill), core_cell, *privacy_lock);
  auto provider_runtime = build_provider_runtime(profile, credentials, std::move(environment));
  if (!provider_runtime) co_return std::unexpected(std::move(provider_runtime.error()));

  // The record stores, with the runtime's small embedding model folder.
  auto open_stores = [profile, model = root / "data" / "memory" / "potion-base-2M"] {
    return records::open_record_stores(profile, model);
  };
  auto record_stores = co_await common::async::offload(blocking_pool, std::move(open_stores));
  if (!record_stores) co_return std::unexpected(CoreError::storage(std::move(record_stores.error())));

  std::shared_ptr<core::NativeServiceHandler> chain = std::make_shared<host::DesktopNativeHandle>();

  auto lock = *privacy_lock;
  EventHooks hooks;
  hooks.is_app_locked = [lock] { return services::is_app_locked(*lock); };
  auto emitter = std::make_shared<WindowEventEmitter>(link, std::move(hooks));

  host::HostServicesParts parts;
  parts.data_dir = profile;
  parts.saved_changes_dir = profile / "saved-changes";
  parts.environment = std::move(request.environment);
  parts.privacy_lock = lock;
  parts.credentials = credentials;
  parts.boot_flag = boot_flag;
  parts.core_cell = core_cell;
  parts.link = link;
  parts.boot_handler = std::make_shared<host::DesktopBootHandler>(UpdateReadyNotifier(request.version, link));
  parts.chain_head = chain;
  parts.blocking_pool = &blocking_pool;
  parts.record_stores = *record_stores;
  parts.native_helpers = *native_helpers;
  auto host = std::make_shared<host::HostServices>(std::move(parts));

  auto executor = co_await boost::asio::this_coro::executor;
  core::CoreStartArgs args{.blocking_pool = &blocking_pool,
                           .executor = executor,
                           .data_dir = profile,
                           .app_version = request.version,
                           .skills_dir = root / "skills",
                           .allowance_waits_enabled = request.second_start};
  // The registry of the subsystems' tool families, in the order of the subsystem list.
  auto tools = build_tool_registry(file_tools_subsystem(profile, blocking_pool).tool_families);
  if (!tools) {
    co_await host->shutdown();
    co_return std::unexpected(std::move(tools.error()));
  }
  core::CoreServices core_services{.host = core::DesktopHost::serving_all(host),
                                   .provider_runtime = std::move(*provider_runtime),
                                   .tools = std::move(*tools),
                                   .events = std::make_shared<CoreEventSink>(emitter),
                                   .turn_neighbours = std::make_shared<core::CoreTurnNeighbours>(),
                                   .subagents = nullptr,
                                   .work = core_work()};
  auto core = core::open_core(std::move(args), std::move(core_services));
  if (!core) {
    co_await host->shutdown();
    co_return std::unexpected(std::move(core.error()));
  }

  auto completed = co_await complete_start(core_cell, *core, host);
  if (!completed) {
    core::begin_core_shutdown(**core);
    co_return std::unexpected(std::move(completed.error()));
  }
  co_return std::make_unique<EngineApplication>(std::move(*core), std::move(host));
}

}  // namespace brackmoor::engine
