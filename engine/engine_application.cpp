/*
 * Starts the engine in stages and wraps the result as the application that serves the desktop
 * link. start_engine checks the folders, opens the units in order, builds the core over them and
 * runs the start hooks; finish_start then saves the workspace, hands over the start command and
 * runs the completion hooks. start_application joins the two and returns the application together
 * with finish_start as a separate task. Once the units are open, a stage that fails also closes
 * them, and who does the closing changes as ownership moves from the opened units to the action
 * table and then to the core.
 */
#include "engine/engine_application.h"

#include "app-core/core/app_core.h"
#include "app-core/core/dispatch.h"
#include "app-core/core/core_shutdown.h"
#include "app-core/core/events.h"
#include "app-core/core/host_actions.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/requests.h"
#include "app-core/core/saving.h"
#include "app-core/core/unit_tables.h"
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
#include "engine/provider_runtime/app_native_environment.h"
#include "engine/host/desktop_chain.h"
#include "engine/host/desktop_host.h"
#include "engine/pets/pet_services.h"
#include "engine/unit/lifecycle_hooks.h"
#include "engine/link/engine_log.h"
#include "engine/native_helpers/legacy_key.h"
#include "engine/native_helpers/native_helpers.h"
#include "engine/provider_runtime/provider_runtime.h"
#include "engine/request_handler.h"
#include "engine/saved_changes/asset_requests.h"
#include "engine/saved_changes/saved_change_unit.h"
#include "engine/unit_list.h"
#include "engine/unit_opening.h"
#include "engine/tool_registry.h"
#include "engine/link/window_events.h"
#include "services/credentials/credential_access.h"
#include "services/storage/private_storage.h"
#include "common/url/openrouter_base.h"

#include <boost/asio/this_coro.hpp>

#include <filesystem>
#include <system_error>

namespace brackmoor::engine {

namespace {

namespace fs = std::filesystem;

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

// Turns host notices into a flow code, continue or quit, and closes the host side at the end. A
// notices service decides if a unit provided one; otherwise the few rules in handle_host_notice
// do.
class EngineHandler final : public AppHandler {
 public:
  EngineHandler(std::shared_ptr<core::ActionHost> actions, std::shared_ptr<pets_unit::DesktopNotices> notices)
      : actions_(std::move(actions)), notices_(std::move(notices)) {}

  Task<Result<int>> handle_host_notice(bj::object notice) override {
    // The service's answer is final: the rules below are not consulted after it, not even for a
    // quit notice. Its error is passed on instead of being turned into a flow code.
    if (notices_) {
      Task<Result<bool>> handling = notices_->handle(std::move(notice));
      auto quit = co_await std::move(handling);
      if (!quit) co_return std::unexpected(std::move(quit.error()));
      co_return *quit ? kFlowQuit : kFlowContinue;
    }
    auto type = common::json::string_member(notice, "type");
    auto event = common::json::string_member(notice, "event");
    // For example, "app-event" with "before-quit" quits, while "app-event" with another event
    // falls through to continue. So does the "close" of a window other than "main".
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

 private:
  std::shared_ptr<core::ActionHost> actions_;
  // May be null, which selects the built-in notice rules.
  std::shared_ptr<pets_unit::DesktopNotices> notices_;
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
  // An empty answer means no fault was injected, and the core route goes on to the real command.
  co_return std::nullopt;
}

// Keeps the started engine for the whole run and routes requests into it. The route lambdas
// capture this, so the object must keep its address and outlive any route still running;
// start_application holds it by unique_ptr, so moving the StartedApplication leaves it in place.
class EngineApplication final : public Application {
 public:
  explicit EngineApplication(StartedEngine engine)
      : engine_(std::move(engine)), core_(engine_.core), handler_(engine_.actions, engine_.notices) {
    routes_.asset = [this](const bj::object& request) -> Task<Result<bj::value>> {
      // Named first: g++ 12 destroys a by-value lambda temporary of a co_await twice.
      std::function<bool()> locked = [lock = engine_.privacy_lock] { return services::is_app_locked(*lock); };
      co_return bj::value(co_await saved_changes_unit::handle_asset_request(request, std::move(locked), engine_.saved_changes_dir,
                                                              *engine_.blocking_pool));
    };
    routes_.core = [this](std::string method, bj::value args) -> Task<Result<common::json::OutgoingValue>> {
      if (auto fault = co_await injected_fault(*core_, method)) co_return std::move(*fault);
      co_return co_await core::serve_main_window_command(core_, std::move(method), std::move(args));
    };
    // Without the pet call service no window route is added. The lambda holds its own reference to
    // the service, so it does not depend on this object as the other routes do.
    if (auto calls = engine_.pet_calls) {
      routes_.windows.push_back(
          {.takes = &pets_unit::PetWindowCalls::takes,
           .call = [calls](std::string window, std::string method, bj::value args) -> Task<Result<bj::value>> {
             co_return co_await calls->call(std::move(window), std::move(method), std::move(args));
           }});
    }
    routes_.core_is_healthy = [this] { return core_is_healthy(); };
  }

  AppHandler& handler() override { return handler_; }

  Task<bool> handle_request(DesktopLinkPtr link, AppRequest request) override {
    return handle_app_request(routes_, std::move(link), std::move(request));
  }

  bool core_is_healthy() const override { return core::core_is_healthy(*core_); }

  bool is_urgent_method(std::string_view method) const override {
    // Missing tables and an unknown method both count as not urgent, so the row is read only once
    // it was found.
    const core::DispatchRow* row = core_->tables ? core_->tables->find_request(method) : nullptr;
    return row != nullptr && row->gates.admission == core::Admission::Urgent;
  }

  Task<void> shutdown_core() override {
    // The host side is passed as a callback, so core::shutdown_core picks the moment at which it
    // closes. The callback holds a plain pointer to handler_, so this object must live until the
    // returned task has ended.
    EngineHandler* handler = &handler_;
    std::function<Task<void>()> close_host = [handler]() -> Task<void> { co_await handler->shutdown(); };
    co_await core::shutdown_core(core_, std::move(close_host));
  }

 private:
  // Declared before core_ and handler_ because members are initialised in declaration order and
  // both copy their pointers out of engine_. Moving it below them would make them read an object
  // not yet constructed.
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
  // With outer /opt/app, inner /opt/app/data gives true, but /opt/application gives false because
  // "application" differs from "app" as a component. Equal paths give true, and an inner path that
  // runs out first gives false. Links and dots are not resolved here, so callers pass canonical
  // paths.
  auto in = inner.begin();
  for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
    if (in == inner.end() || *in != *out) return false;
  }
  return true;
}

Status check_folders(const StartRequest& request, fs::path& root, fs::path& profile) {
  std::error_code error;
  // With the error_code overload, a profile that cannot be examined counts as no directory instead
  // of throwing. Only the profile must exist at this point; a missing root is caught by canonical
  // below and reported as a storage error instead.
  if (!request.root.is_absolute() || !request.profile.is_absolute() || !request.executable.is_absolute() ||
      !fs::is_directory(request.profile, error)) {
    return std::unexpected(CoreError::invalid(kInvalidDirectoriesText));
  }
  // Canonical paths have links and dots resolved, which the component comparison below relies on:
  // a linked profile could otherwise lie inside the root unnoticed.
  root = fs::canonical(request.root, error);
  if (error) return std::unexpected(CoreError::storage(error.message()));
  profile = fs::canonical(request.profile, error);
  if (error) return std::unexpected(CoreError::storage(error.message()));
  // The test goes one way: root /opt/app with profile /opt/app/data is refused, while root
  // /data/app with profile /data passes.
  if (lies_within(profile, root)) return std::unexpected(CoreError::invalid(kSeparateDirectoriesText));
  return {};
}

Result<std::string> read_reporting_skill(const fs::path& root) {
  auto text = services::read_private_file(root / "skills" / "project-review.md", kReportingSkillLimit);
  // Three outcomes are kept apart: a failed read is a storage error, an empty optional is reported
  // as a missing skill, and bytes that are not UTF-8 are refused as an encoding error.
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
  // Binding must come before the start hooks: a hook that asks the cell for the core would
  // otherwise get kCoreUnavailableText.
  if (auto bound = cell->bind_application_core(core); !bound) co_return bound;
  if (auto restored = co_await run_start_hooks(std::move(hooks)); !restored) co_return restored;
  // Read after the hooks, so that a lock change made while they ran is included. A failing hook
  // returns before this, and the state is then never recorded in the core.
  bj::value state(co_await app_lock_unit::app_lock_state(*privacy_lock));
  core::set_app_locked(*core, core::reports_locked(state));
  co_return Status{};
}

/// The shared parts every unit opens from, made before the first unit, and
/// what the start itself provides to the units.
struct SharedParts {
  UnitContext context;
  // The context points at this registry without owning it, so a copy of the context can look up
  // services only while this pointer or another owner keeps the registry alive.
  std::shared_ptr<core::ServiceRegistry> services = std::make_shared<core::ServiceRegistry>();
  // Provided to the units while still unfilled; open_core_over binds the real hooks once the
  // tables exist.
  std::shared_ptr<LifecycleHookList> hooks = std::make_shared<LifecycleHookList>();
  fs::path root;
};

/// The folders checked, the reporting skill read, the app lock opened, the
/// helpers and the credential keeper made; the key is wiped on every path.
Task<Result<SharedParts>> open_shared_parts(StartRequest& request, std::optional<common::crypto::SecretBytes> master_key,
                                            DesktopLinkPtr link, std::shared_ptr<const SessionServices> session,
                                            common::async::BlockingPool& blocking_pool) {
  SharedParts parts;
  fs::path profile;
  // Also fills parts.root and profile with their canonical forms, and the steps below use these
  // rather than the paths in the request.
  if (auto checked = check_folders(request, parts.root, profile); !checked) co_return std::unexpected(checked.error());
  auto reporting_skill = read_reporting_skill(parts.root);
  if (!reporting_skill) co_return std::unexpected(std::move(reporting_skill.error()));
  // The OpenRouter API base is read once, here, for the whole run.
  if (common::url::openrouter_api_base_setting().refused) log_engine_event("openrouter-api-base", "ignored");
  auto privacy_lock = services::open_privacy_lock(profile, blocking_pool);
  if (!privacy_lock) co_return std::unexpected(CoreError::storage(std::move(privacy_lock.error())));
  auto native_helpers = native_helpers_unit::new_native_helpers(request.executable, profile);
  if (!native_helpers) co_return std::unexpected(std::move(native_helpers.error()));
  auto credential_key = services::new_credential_key(std::move(master_key));
  // A moved-from optional still holds a value, so the reset destroys what is left of it now
  // instead of when the coroutine ends.
  master_key.reset();
  if (!credential_key) co_return std::unexpected(std::move(credential_key.error()));
  // Gives the credential probe below its own handle on the lock. The probe is asked at the time of
  // use and answers true while the app is unlocked, the reverse of is_app_locked.
  auto lock = *privacy_lock;
  parts.context = UnitContext{.data_dir = profile,
                              .blocking_pool = &blocking_pool,
                              .link = std::move(link),
                              .privacy_lock = lock,
                              .credentials = services::new_credential_access(
                                  *credential_key, native_helpers_unit::legacy_key_source(*native_helpers),
                                  [lock] { return !services::is_app_locked(*lock); }),
                              .core_cell = std::make_shared<core::CoreHandleCell>(),
                              .services = parts.services.get()};
  // Environment and monitors are moved out of the request and must not be read from it again. The
  // version is copied because open_core_over still needs it.
  StartFacts facts{.runtime_dir = parts.root,
                   .version = request.version,
                   .environment = std::move(request.environment),
                   .monitors = std::move(request.monitors),
                   .first_start = request.first_start,
                   .second_start = request.second_start,
                   .reporting_skill = std::move(*reporting_skill)};
  // This has to happen before open_units, since units look up these services while they open.
  if (auto provided = provide_start_services(*parts.services, std::move(facts), *native_helpers, std::move(session),
                                             parts.hooks);
      !provided) {
    co_return std::unexpected(std::move(provided.error()));
  }
  co_return parts;
}

/// The core over the opened units: the tables, the host actions, the
/// desktop host and the tool registry; the units close on a refusal.
Task<Result<std::shared_ptr<core::AppCore>>> open_core_over(const SharedParts& parts, OpenedUnits& opened,
                                                           std::shared_ptr<core::NativeServiceHandler> chain,
                                                           std::shared_ptr<host_unit::HostActionTable>& actions,
                                                           const StartRequest& request) {
  // The units move into the tables here, but their close callbacks stay in opened. Until the
  // action table takes them over, a failure must run them through close_units; after that, it goes
  // through actions->shutdown().
  auto tables = core::build_core_tables(std::move(opened.units));
  if (!tables) {
    co_await close_units(std::move(opened.closes));
    co_return std::unexpected(std::move(tables.error()));
  }
  // From here on the list handed to the units yields the hooks of the finished tables;
  // start_engine reads the start and completion hooks from it.
  parts.hooks->bind((*tables)->hooks());
  const auto& services = *parts.services;
  const UnitContext& context = parts.context;
  // Assigned through the reference parameter, so start_engine gets the action table as well as the
  // core and can close it if a later step fails.
  actions = std::make_shared<host_unit::HostActionTable>(*tables, std::move(chain), context.privacy_lock,
                                                    std::move(opened.closes));
  // The host actions are the engine's own, provided after every unit.
  auto provided = parts.services->provide<core::ActionHost>(kStartUnit, actions);
  // A failure to provide the actions is carried over into desktop, so the single check below
  // covers both steps.
  auto desktop = provided ? host_unit::open_desktop_host(parts.services)
                          : Result<std::shared_ptr<core::DesktopHost>>(std::unexpected(std::move(provided.error())));
  if (!desktop) {
    co_await actions->shutdown();
    co_return std::unexpected(std::move(desktop.error()));
  }
  // The registry of the units' tool families, in the order of the list.
  auto tools = build_tool_registry((*tables)->tool_families());
  if (!tools) {
    co_await actions->shutdown();
    co_return std::unexpected(std::move(tools.error()));
  }
  EventHooks hooks;
  hooks.is_app_locked = context.app_lock_probe();
  // Neither lookup is acted on until both are done. If both fail, the listener's error is the one
  // returned.
  auto listener = services.may_use<pets_unit::MainWindowEventListener>(kStartUnit);
  auto provider_runtime = services.may_use<EngineProviderRuntime>(kStartUnit);
  if (!listener || !provider_runtime) {
    co_await actions->shutdown();
    co_return std::unexpected(!listener ? std::move(listener.error()) : std::move(provider_runtime.error()));
  }
  // An absent listener is no error: the forwarding hook simply stays empty. When there is one, the
  // hook shares ownership of it.
  if (*listener) {
    hooks.forward_questions_to_pets = [listener = *listener](const bj::value& event) { listener->observe(event); };
  }
  auto emitter = std::make_shared<WindowEventEmitter>(context.link, std::move(hooks));
  // Awaited apart: g++ 12 miscompiles a co_await inside an aggregate's initialiser.
  auto executor = co_await boost::asio::this_coro::executor;
  // allowance_waits_enabled takes the second_start flag, the same flag that start_application
  // passes to finish_start to turn on the catalogue refresh.
  core::CoreStartArgs args{.blocking_pool = context.blocking_pool,
                           .executor = executor,
                           .data_dir = context.data_dir,
                           .app_version = request.version,
                           .skills_dir = parts.root / "skills",
                           .allowance_waits_enabled = request.second_start};
  // The desktop host, provider runtime and tools are moved in and are spent afterwards. Subagents
  // start as null, accompanied by the function that opens their store.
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
  // There is no core to run a shutdown of its own here, so the action table is closed directly and
  // the error is returned unchanged.
  if (!core) co_await actions->shutdown();
  co_return core;
}

}  // namespace

Task<Result<StartedEngine>> start_engine(StartRequest request, DesktopLinkPtr link,
                                         std::shared_ptr<const SessionServices> session,
                                         common::async::BlockingPool& blocking_pool, std::vector<UnitSpec> extra) {
  // The key is needed only here; it is wiped on every path when it goes.
  auto master_key = std::exchange(request.master_key, std::nullopt);
  // Settled before anything is opened, so a refused list leaves nothing to close. The extra units
  // come from the caller; start_application passes none.
  auto units = engine_unit_order(std::move(extra));
  if (!units) co_return std::unexpected(std::move(units.error()));
  auto parts = co_await open_shared_parts(request, std::move(master_key), std::move(link), std::move(session),
                                          blocking_pool);
  if (!parts) co_return std::unexpected(std::move(parts.error()));
  auto opened = co_await open_units(*units, parts->context);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // What the start itself needs of the units, as any unit would.
  auto chain = parts->services->need<core::NativeServiceHandler>(kStartUnit);
  auto saved_changes = parts->services->need<saved_changes_unit::SavedChangesFolder>(kStartUnit);
  auto pet_calls = parts->services->may_use<pets_unit::PetWindowCalls>(kStartUnit);
  auto notices = parts->services->may_use<pets_unit::DesktopNotices>(kStartUnit);
  auto start_receiver = parts->services->may_use<pets_unit::StartCommandReceiver>(kStartUnit);
  const CoreError* refused = nullptr;
  // The first error in this order wins. If saved_changes and notices both fail, the saved_changes
  // error is returned, and the units are closed once rather than after each lookup.
  for (const CoreError* error : {chain ? nullptr : &chain.error(), saved_changes ? nullptr : &saved_changes.error(),
                                 pet_calls ? nullptr : &pet_calls.error(), notices ? nullptr : &notices.error(),
                                 start_receiver ? nullptr : &start_receiver.error()}) {
    if (!refused) refused = error;
  }
  if (refused) {
    CoreError error = *refused;
    co_await close_units(std::move(opened->closes));
    co_return std::unexpected(std::move(error));
  }
  std::shared_ptr<host_unit::HostActionTable> actions;
  auto core = co_await open_core_over(*parts, *opened, *chain, actions, request);
  // No closing is needed here, because open_core_over has already closed the units on each of its
  // failure paths.
  if (!core) co_return std::unexpected(std::move(core.error()));
  const UnitContext& context = parts->context;
  auto completed = co_await complete_start(context.core_cell, *core, context.privacy_lock, parts->hooks->hooks());
  if (!completed) {
    // The core is open by now, so its own shutdown has to lead, with the action table as the host
    // side. EngineApplication::shutdown_core later takes the same route on a normal quit.
    std::function<Task<void>()> close_host = [actions]() -> Task<void> { co_await actions->shutdown(); };
    co_await core::shutdown_core(*core, std::move(close_host));
    co_return std::unexpected(std::move(completed.error()));
  }
  // blocking_pool is kept as a plain pointer, so the caller's pool must outlive the started
  // engine. The lock and the hooks are copied out of parts, which ends with this coroutine.
  StartedEngine started{.core = std::move(*core),
                        .actions = std::move(actions),
                        .privacy_lock = context.privacy_lock,
                        .saved_changes_dir = (*saved_changes)->path,
                        .blocking_pool = &blocking_pool,
                        .chain = std::move(*chain),
                        .hooks = parts->hooks->hooks(),
                        .pet_calls = std::move(*pet_calls),
                        .notices = std::move(*notices),
                        .start_receiver = std::move(*start_receiver)};
  co_return started;
}

Task<Status> finish_start(std::shared_ptr<core::AppCore> core, std::shared_ptr<core::NativeServiceHandler> chain,
                          std::shared_ptr<core::ActionHost> actions, bool refresh_catalog,
                          std::vector<core::LifecycleHooks> hooks,
                          std::shared_ptr<pets_unit::StartCommandReceiver> start_receiver) {
  // A failed save ends the start here: no refresh, no start command and no completion hooks.
  if (auto saved = co_await core::save_workspace(std::move(core)); !saved) co_return saved;
  // The desktop session's catalogue refresh, once the saved state is in
  // place; it runs on without being waited for.
  if (refresh_catalog && actions) {
    // The result of this action is dropped, so a refresh that is refused does not fail the start.
    std::string method = "core:catalog-refresh";
    (void)co_await core::run_internal_host_action(*actions, std::move(method), bj::object());
  }
  // Fetched even when nobody receives it, so an error here fails the start either way. Without a
  // receiver the command is discarded.
  auto start = co_await chain->start_command();
  if (!start) co_return std::unexpected(std::move(start.error()));
  if (start_receiver) {
    Task<Status> handing = start_receiver->receive(std::move(*start));
    if (auto received = co_await std::move(handing); !received) co_return received;
  }
  // Reached only after the save and the hand-over have succeeded, so completion hooks can rely on
  // both.
  co_await run_completion_hooks(std::move(hooks));
  co_return Status{};
}

Task<Result<StartedApplication>> start_application(StartRequest request, DesktopLinkPtr link,
                                                   std::shared_ptr<const SessionServices> services,
                                                   common::async::BlockingPool& blocking_pool) {
  // Copied first because the request is moved into start_engine on the next line.
  const bool second_start = request.second_start;
  auto engine = co_await start_engine(std::move(request), std::move(link), std::move(services), blocking_pool, {});
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  // Must be created before the engine is moved into the application below: the arguments copy the
  // shared pointers and hooks out of *engine, and in the reverse order they would come from a
  // moved-from object. The copies also let the task work without referring to the application.
  Task<Status> finishing =
      finish_start(engine->core, engine->chain, engine->actions, second_start, engine->hooks, engine->start_receiver);
  StartedApplication started{.application = std::make_unique<EngineApplication>(std::move(*engine)),
                             .finishing = std::move(finishing)};
  co_return started;
}

}  // namespace brackmoor::engine
