#include "engine/engine_application.h"

#include "app-core/core/app_core.h"
#include "app-core/core/dispatch.h"
#include "app-core/core/core_shutdown.h"
#include "app-core/core/events.h"
#include "app-core/core/host_actions.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/requests.h"
#include "app-core/core/saving.h"
#include "app-core/core/window_event_sink.h"
#include "app-core/mutate/mutation.h"
#include "app-core/neighbours/core_turn_neighbours.h"
#include "app-core/prompt_queue/allowance_waits_loop.h"
#include "app-core/prompt_queue/prompt_queue_runner.h"
#include "app-core/prompt_queue/queue_drain_runner.h"
#include "app-core/prompt_queue/send_task.h"
#include "app-core/questions/native_question_commands.h"
#include "app-core/subagents/subagent_host.h"
#include "app-core/turn/compaction.h"
#include "app-core/turn/turn_run.h"
#include "common/async/offload.h"
#include "common/errors/internal_failure.h"
#include "common/json/json.h"
#include "common/text/text.h"
#include "engine/app_lock/app_lock_operations.h"
#include "engine/app_native_environment.h"
#include "engine/git/git_host.h"
#include "engine/host/desktop_chain.h"
#include "engine/host/desktop_host.h"
#include "engine/host/lifecycle_hooks.h"
#include "engine/host/unserved_roles.h"
#include "engine/engine_log.h"
#include "engine/model_catalog/catalog_loading.h"
#include "engine/native_helpers/legacy_key.h"
#include "engine/native_helpers/native_helpers.h"
#include "engine/provider_runtime.h"
#include "engine/request_handler.h"
#include "engine/saved_changes/asset_requests.h"
#include "engine/subsystems.h"
#include "engine/tool_registry.h"
#include "engine/window_events.h"
#include "files/jobs/job_manager.h"
#include "providers/mcp_bridge/mcp_bridge.h"
#include "records/record_stores/record_stores.h"
#include "services/credentials/credential_access.h"
#include "services/storage/private_storage.h"
#include "common/url/openrouter_base.h"
#include "providers/discovery/model_discovery.h"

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
  std::shared_ptr<std::string> view_room() override { return emitter_->view_room(); }
  std::size_t view_limit() const override { return kLineLimit; }

 private:
  std::shared_ptr<WindowEventEmitter> emitter_;
};

class EngineHandler final : public AppHandler {
 public:
  EngineHandler(std::shared_ptr<core::ActionHost> actions, std::shared_ptr<services::PrivacyLock> privacy_lock)
      : actions_(std::move(actions)), privacy_lock_(std::move(privacy_lock)) {}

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
  Task<void> shutdown() override { co_await actions_->shutdown(); }

  /// A pet window's control request: refused while the app lock is engaged,
  /// before the window is looked at.
  Task<Result<bj::value>> pet_control_action(std::string, std::string, bj::value) {
    if (auto unlocked = host::ensure_host_unlocked(*privacy_lock_); !unlocked) {
      co_return std::unexpected(std::move(unlocked.error()));
    }
    co_return std::unexpected(CoreError::invalid(kPetServiceClosedText));
  }

 private:
  std::shared_ptr<core::ActionHost> actions_;
  std::shared_ptr<services::PrivacyLock> privacy_lock_;
};

/// Test builds answer two extra methods that break a request on purpose.
Task<std::optional<bj::value>> injected_fault(core::AppCore& core, std::string_view method) {
#ifdef BRACKMOOR_FAULT_INJECTION
  if (method == "test:internal-failure") common::fail_internal("injected failure");
  if (method == "test:break-core-lock") {
    with_workspace(core, [](core::WorkspaceState&) {
      common::fail_internal("injected failure while holding the core lock");
    });
  }
#else
  (void)core;
  (void)method;
#endif
  co_return std::nullopt;
}

class EngineApplication final : public Application {
 public:
  explicit EngineApplication(StartedEngine engine)
      : engine_(std::move(engine)), core_(engine_.core), handler_(engine_.actions, engine_.privacy_lock) {
    routes_.asset = [this](const bj::object& request) -> Task<Result<bj::value>> {
      // Named first: g++ 12 destroys a by-value lambda temporary of a co_await twice.
      std::function<bool()> locked = [lock = engine_.privacy_lock] { return services::is_app_locked(*lock); };
      co_return bj::value(co_await host::handle_asset_request(request, std::move(locked), engine_.saved_changes_dir,
                                                              *engine_.blocking_pool));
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

  Task<void> shutdown_core() override {
    EngineHandler* handler = &handler_;
    std::function<Task<void>()> close_host = [handler]() -> Task<void> { co_await handler->shutdown(); };
    co_await core::shutdown_core(core_, std::move(close_host));
  }

 private:
  StartedEngine engine_;
  std::shared_ptr<core::AppCore> core_;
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
  work.allowance = std::make_shared<core::AllowanceWaitLoop>();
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

/// Start-up completion up to the save: the core becomes reachable and the
/// lock state is recorded; the rest is `finish_start`.
Task<Status> complete_start(std::shared_ptr<core::CoreHandleCell> cell, std::shared_ptr<core::AppCore> core,
                            std::shared_ptr<services::PrivacyLock> privacy_lock,
                            std::vector<core::LifecycleHooks> hooks) {
  if (auto bound = cell->bind_application_core(core); !bound) co_return bound;
  if (auto restored = co_await host::run_start_hooks(std::move(hooks)); !restored) co_return restored;
  bj::value state(co_await host::app_lock_state(*privacy_lock));
  core::set_app_locked(*core, core::reports_locked(state));
  co_return Status{};
}

/// The subsystems built over the shared parts: the engine's list, then `extra`.
std::vector<core::Subsystem> build_subsystems(const SubsystemStart& start, const std::vector<SubsystemFactory>& extra) {
  std::vector<core::Subsystem> built;
  for (const auto& factory : engine_subsystems()) built.push_back(factory(start));
  for (const auto& factory : extra) built.push_back(factory(start));
  return built;
}

}  // namespace

Task<Result<StartedEngine>> start_engine(
    StartRequest request, DesktopLinkPtr link,
    // Its update runtime goes to the update service when that is built.
    std::shared_ptr<const SessionServices> services, common::async::BlockingPool& blocking_pool,
    std::vector<SubsystemFactory> extra) {
  // The key is needed only here; it is wiped on every path when it goes.
  auto master_key = std::exchange(request.master_key, std::nullopt);

  fs::path root;
  fs::path profile;
  if (auto checked = check_folders(request, root, profile); !checked) co_return std::unexpected(checked.error());

  auto reporting_skill = read_reporting_skill(root);
  if (!reporting_skill) co_return std::unexpected(std::move(reporting_skill.error()));

  // The OpenRouter API base is read once, here, for the whole run.
  if (common::url::openrouter_api_base_setting().refused) log_engine_event("openrouter-api-base", "ignored");
  auto load_catalog = [root, profile] { return load_model_catalog_and_directory(root, profile); };
  auto model_catalog = co_await common::async::offload(blocking_pool, std::move(load_catalog));
  if (!model_catalog) co_return std::unexpected(std::move(model_catalog.error()));

  auto privacy_lock = services::open_privacy_lock(profile, blocking_pool);
  if (!privacy_lock) co_return std::unexpected(CoreError::storage(std::move(privacy_lock.error())));
  auto core_cell = std::make_shared<core::CoreHandleCell>();
  auto native_helpers = host::new_native_helpers(request.executable, profile);
  if (!native_helpers) co_return std::unexpected(std::move(native_helpers.error()));

  auto credential_key = services::new_credential_key(std::move(master_key));
  master_key.reset();
  if (!credential_key) co_return std::unexpected(CoreError::service(std::move(credential_key.error())));
  auto credentials = services::new_credential_access(*credential_key, host::legacy_key_source(*native_helpers),
                                                     [lock = *privacy_lock] { return !services::is_app_locked(*lock); });

  GitOptions git_options = services ? services->git_options() : GitOptions{};
  const char* hosting = std::getenv("BRACKMOOR_GIT_HOSTING");
  auto git_host = git::wire_git_service(
      {.data_dir = profile,
       .executable = std::move(git_options.git_executable),
       .transport = std::move(git_options.hosting_client),
       .credentials = credentials,
       .core_cell = core_cell,
       .blocking_pool = &blocking_pool,
       .hosting = hosting ? std::optional<std::string>(hosting) : std::nullopt,
       .log = [](std::string_view reason) { log_engine_event("git-hosting-ignored", reason); }});
  if (!git_host) co_return std::unexpected(std::move(git_host.error()));

  auto environment = std::make_shared<AppNativeEnvironment>(std::move(*reporting_skill), core_cell, *privacy_lock);
  auto provider_runtime =
      build_provider_runtime(profile, credentials, std::move(environment), blocking_pool, *model_catalog);
  if (!provider_runtime) co_return std::unexpected(std::move(provider_runtime.error()));
  auto discovery = std::make_shared<providers::DiscoveryContext>();
  discovery->catalog = *model_catalog;
  discovery->client = (*provider_runtime)->http().client;
  discovery->settings = (*provider_runtime)->http().settings;
  discovery->provider_api_key = [keys = (*provider_runtime)->http().credentials](const providers::Provider& provider) {
    return keys->reveal_provider_credential(provider);
  };

  // The record stores, with the runtime's small embedding model folder.
  auto open_stores = [profile, model = root / "data" / "memory" / "potion-base-2M"] {
    return records::open_record_stores(profile, model);
  };
  auto record_stores = co_await common::async::offload(blocking_pool, std::move(open_stores));
  if (!record_stores) co_return std::unexpected(CoreError::storage(std::move(record_stores.error())));

  // The command jobs' store; a folder that is not the engine's own ends the start.
  auto open_command_jobs = [profile] {
    return files::CommandJobManager::open(files::CommandJobSettings{.data_folder = profile});
  };
  auto command_jobs = co_await common::async::offload(blocking_pool, std::move(open_command_jobs));
  if (!command_jobs) co_return std::unexpected(CoreError::storage(std::move(command_jobs.error().message)));

  // The provider programs' bridge files: their folder, emptied of what an
  // engine that ended without closing its rounds left there. A folder that
  // cannot be made fails each bridge's own start later, not this one.
  auto sweep_bridges = [folder = profile / kNativeBridgesFolder] {
    return providers::sweep_stale_bridge_files(folder).has_value();
  };
  (void)co_await common::async::offload(blocking_pool, std::move(sweep_bridges));

  std::shared_ptr<core::NativeServiceHandler> chain = std::make_shared<host::DesktopNativeHandle>();

  auto lock = *privacy_lock;
  EventHooks hooks;
  hooks.is_app_locked = [lock] { return services::is_app_locked(*lock); };
  auto emitter = std::make_shared<WindowEventEmitter>(link, std::move(hooks));

  SubsystemStart start{.data_dir = profile,
                       .saved_changes_dir = profile / "saved-changes",
                       .version = request.version,
                       .environment = std::move(request.environment),
                       .blocking_pool = &blocking_pool,
                       .link = link,
                       .privacy_lock = lock,
                       .credentials = credentials,
                       .core_cell = core_cell,
                       .native_helpers = *native_helpers,
                       .record_stores = *record_stores,
                       .command_jobs = *command_jobs,
                       .chain = chain,
                       .git = *git_host,
                       .hooks = std::make_shared<host::LifecycleHookList>(),
                       .boot_flag = std::make_shared<std::atomic<bool>>(false),
                       .allowance_waits_enabled = request.second_start,
                       .model_catalog = *model_catalog,
                       .discovery = std::move(discovery)};
  std::vector<core::Subsystem> subsystems = build_subsystems(start, extra);
  // Kept aside: a start refused from here on ends what the subsystems opened.
  std::vector<core::LifecycleHooks> lifecycle;
  for (const auto& subsystem : subsystems) lifecycle.push_back(subsystem.hooks);
  auto tables = core::build_core_tables(std::move(subsystems));
  if (!tables) {
    co_await host::run_shutdown_hooks(std::move(lifecycle));
    co_return std::unexpected(std::move(tables.error()));
  }
  start.hooks->bind((*tables)->hooks());
  auto actions = std::make_shared<host::HostActionTable>(*tables, chain, lock);
  auto desktop = host::assemble_desktop_host(**tables, actions, std::make_shared<host::UnservedRoles>(lock));
  if (!desktop) {
    co_await actions->shutdown();
    co_return std::unexpected(std::move(desktop.error()));
  }

  auto executor = co_await boost::asio::this_coro::executor;
  core::CoreStartArgs args{.blocking_pool = &blocking_pool,
                           .executor = executor,
                           .data_dir = profile,
                           .app_version = request.version,
                           .skills_dir = root / "skills",
                           .allowance_waits_enabled = request.second_start};
  // The registry of the subsystems' tool families, in the order of the subsystem list.
  auto tools = build_tool_registry((*tables)->tool_families());
  if (!tools) {
    co_await actions->shutdown();
    co_return std::unexpected(std::move(tools.error()));
  }
  core::CoreServices core_services{.host = std::move(*desktop),
                                   .provider_runtime = std::move(*provider_runtime),
                                   .tools = std::move(*tools),
                                   .events = std::make_shared<CoreEventSink>(emitter),
                                   .turn_neighbours = std::make_shared<core::CoreTurnNeighbours>(),
                                   .subagents = nullptr,
                                   .open_subagents = core::open_subagent_store,
                                   .work = core_work(),
                                   .tables = *tables};
  auto core = core::open_core(std::move(args), std::move(core_services));
  if (!core) {
    co_await actions->shutdown();
    co_return std::unexpected(std::move(core.error()));
  }

  auto completed = co_await complete_start(core_cell, *core, lock, start.hooks->hooks());
  if (!completed) {
    std::function<Task<void>()> close_host = [actions]() -> Task<void> { co_await actions->shutdown(); };
    co_await core::shutdown_core(*core, std::move(close_host));
    co_return std::unexpected(std::move(completed.error()));
  }
  StartedEngine started{.core = std::move(*core),
                        .actions = std::move(actions),
                        .privacy_lock = std::move(lock),
                        .saved_changes_dir = std::move(start.saved_changes_dir),
                        .blocking_pool = &blocking_pool,
                        .chain = std::move(chain)};
  co_return started;
}

Task<Status> finish_start(std::shared_ptr<core::AppCore> core, std::shared_ptr<core::NativeServiceHandler> chain,
                          std::shared_ptr<core::ActionHost> actions, bool refresh_catalog) {
  if (auto saved = co_await core::save_workspace(std::move(core)); !saved) co_return saved;
  // The desktop session's catalogue refresh, once the saved state is in
  // place; it runs on without being waited for.
  if (refresh_catalog && actions) {
    std::string method = "core:catalog-refresh";
    (void)co_await core::run_internal_host_action(*actions, std::move(method), bj::object());
  }
  auto start = co_await chain->start_command();
  if (!start) co_return std::unexpected(std::move(start.error()));
  co_return Status{};
}

Task<Result<StartedApplication>> start_application(StartRequest request, DesktopLinkPtr link,
                                                   std::shared_ptr<const SessionServices> services,
                                                   common::async::BlockingPool& blocking_pool) {
  const bool second_start = request.second_start;
  auto engine = co_await start_engine(std::move(request), std::move(link), std::move(services), blocking_pool, {});
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  Task<Status> finishing = finish_start(engine->core, engine->chain, engine->actions, second_start);
  StartedApplication started{.application = std::make_unique<EngineApplication>(std::move(*engine)),
                             .finishing = std::move(finishing)};
  co_return started;
}

}  // namespace brackmoor::engine
