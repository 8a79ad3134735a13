/*
 * Brings the engine up in a fixed series of stages: locate and check the runtime, prepare the data
 * folder, select what to boot, collect the key and display layout, spawn the process and send its
 * bootstrap line. The Bridge carries the state shared with the rest of the shell, and its
 * generation number tells one start from the next. run_stages returns at the first failure without
 * stopping anything itself; restart_backend and run_backend_thread call stop_engine afterwards.
 * run_backend_thread also reports the failure and requests exit.
 */
#include "shell/startup/start_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <fmt/format.h>

#include "common/crypto/crypto.h"
#include "common/os/child.h"
#include "common/os/files.h"
#include "common/text/ids.h"
#include "common/text/text.h"
#include "shell/config/web_processes.h"
#include "shell/link/app_messages.h"
#include "shell/link/bridge.h"
#include "shell/link/engine_reader.h"
#include "shell/link/engine_thread.h"
#include "shell/link/engine_watch.h"
#include "shell/link/host_request_handler.h"
#include "shell/link/stop_engine.h"
#include "shell/startup/bootstrap_message.h"
#include "shell/startup/data_folder.h"
#include "shell/startup/host_environment.h"
#include "shell/startup/startup_trace.h"
#include "shell/startup/vault_key.h"
#include "updates/boot_runtime.h"
#include "updates/deferred_notice.h"
#include "updates/runtime_descriptor.h"
#include "updates/trial_reports.h"
#include "updates/update_runtime.h"

namespace brackmoor::shell {

namespace start_backend_detail {

namespace fs = std::filesystem;
using Failure = std::unexpected<std::string>;

constexpr std::string_view kAlreadyConnectedText = "The agent service is already connected.";
// The braces are filled in order, path before error. These texts are passed through fmt::runtime,
// so a placeholder too many is not caught at compile time but throws when the message is built.
constexpr std::string_view kLocateRuntimeText = "Locate runtime resources at {}: {}";
constexpr std::string_view kCreateDataFolderText = "Create app data directory at {}: {}";
constexpr std::string_view kLocateInstalledText = "Locate installed runtime at {}: {}";
constexpr std::string_view kReadInventoryText = "Read installed runtime inventory: {}";
constexpr std::string_view kReadTrustText = "Read installed runtime trust key: {}";
constexpr std::string_view kDisplayUnavailableText =
    "Display information is unavailable. Try restarting the service again.";
constexpr std::string_view kUiThreadGoneText = "The desktop's user-interface thread is no longer running.";
constexpr std::string_view kAppClosingText = "The app is closing.";
constexpr std::string_view kSpawnFailedText = "Start native agent at {} (working directory {}): {}";
constexpr std::string_view kVerifyTitle = "Preparing your workspace";
constexpr std::string_view kVerifyDetail = "Checking your update and protecting your saved work.";
constexpr std::string_view kSpawnTitle = "Starting your assistant";
constexpr std::string_view kSpawnDetail = "Your projects and conversations are ready to come into view.";
// The engine reads the same trust key with this bound.
constexpr std::uint64_t kTrustKeyLimit = 64 * 1024;
constexpr std::chrono::seconds kDisplayLayoutWait{5};

std::string shown(const fs::path& path) { return common::text::to_valid_utf8_lossy(path.native()); }

// NotRegular and TooLarge share the closing text, whose 64 KiB must match kTrustKeyLimit.
std::string bounded_read_text(const common::os::BoundedReadError& error) {
  switch (error.kind) {
    case common::os::BoundedReadFailure::Io:
      return common::os::describe_error(error.io);
    case common::os::BoundedReadFailure::Changed:
      return "the file changed while it was read";
    case common::os::BoundedReadFailure::NotRegular:
    case common::os::BoundedReadFailure::TooLarge:
      break;
  }
  return "not a regular file of at most 64 KiB";
}

// The monitors, computed on the user-interface thread; at most 5 s.
std::expected<boost::json::value, std::string> read_display_layout(HostRequestHandler& handler) {
  // The slot is shared with the posted task because the wait can time out first. A late task then
  // still writes into live memory, and its result is dropped. The handler is captured by reference
  // and must outlive the task.
  struct Slot {
    std::mutex lock;
    std::condition_variable ready;
    std::optional<boost::json::value> layout;
  };
  auto slot = std::make_shared<Slot>();
  const bool posted = handler.post_to_ui([&handler, slot] {
    // The layout is computed before the lock is taken, so the lock is held only for the move.
    auto layout = handler.read_display_layout();
    std::lock_guard lock(slot->lock);
    slot->layout = std::move(layout);
    slot->ready.notify_all();
  });
  if (!posted) return std::unexpected(std::string(kUiThreadGoneText));
  std::unique_lock lock(slot->lock);
  // The predicate covers both a layout that was stored before the wait began and a spurious
  // wake-up. On success the lock is held again, so the layout can be moved out.
  if (!slot->ready.wait_for(lock, kDisplayLayoutWait, [&] { return slot->layout.has_value(); }))
    return std::unexpected(std::string(kDisplayUnavailableText));
  return std::move(*slot->layout);
}

// Holds the process together with this side's ends of its pipes. The input is a bare descriptor
// for blocking writes, while the output stays a Pipe for the engine reader.
struct SpawnedEngine {
  std::unique_ptr<common::os::Child> child;
  common::os::UniqueFd input;
  std::optional<common::os::Child::Pipe> output;
};

// On the engine thread: the engine's death signal follows the thread that spawned it.
std::expected<SpawnedEngine, std::error_code> spawn_engine(Bridge& bridge, const fs::path& program,
                                                           const fs::path& folder, const fs::path& data_folder) {
  // Capturing locals by reference works because run returns the lambda's own result, so this frame
  // is still alive while the lambda executes.
  return bridge.engine_thread->run([&]() -> std::expected<SpawnedEngine, std::error_code> {
    common::os::SpawnOptions options;
    options.program = program.string();
    options.stdin_mode = common::os::Stdio::Pipe;
    options.stdout_mode = common::os::Stdio::Pipe;
    options.stderr_mode = common::os::Stdio::Inherit;
    options.working_directory = folder;
    // These would otherwise be inherited from the shell's environment and could change how a
    // Node-based process starts.
    options.remove_environment = {"NODE_OPTIONS", "ELECTRON_RUN_AS_NODE"};
    // What the program set for its web processes is theirs alone.
    for (const std::string& name : variables_for_web_processes()) options.remove_environment.push_back(name);
    // The engine is given the canonical data folder explicitly, so it need not repeat the lookup
    // through XDG_DATA_HOME or HOME.
    options.set_environment = {{"BRACKMOOR_DATA_DIR", data_folder.string()},
                               {"BRACKMOOR_DESKTOP_HOST", std::string(kDesktopHostKind)}};
    auto child = common::os::Child::spawn(bridge.engine_thread->context().get_executor(), options);
    if (!child) return std::unexpected(child.error());
    SpawnedEngine spawned;
    spawned.child = std::make_unique<common::os::Child>(std::move(*child));
    auto input = spawned.child->take_stdin();
    // The writer writes whole lines with blocking writes under its lock.
    common::os::UniqueFd fd(input->release());
    (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    spawned.input = std::move(fd);
    spawned.output = spawned.child->take_stdout();
    return spawned;
  });
}

// Everything that can fail without a process is done before the spawn, so most errors leave no
// engine behind. Stage names are traced along the way, and the last one before a failure shows how
// far the start came.
std::expected<void, std::string> run_stages(const std::shared_ptr<Bridge>& bridge) {
  HostRequestHandler& handler = *bridge->handler;
  trace_startup_stage("backend-enter");
  // Held until the function returns, including the wait for the display layout, so two starts
  // cannot overlap. The second one then meets the connected input below and is refused.
  std::lock_guard start_guard(bridge->start_lock);
  if (*bridge->engine_input.lock()) return Failure(std::string(kAlreadyConnectedText));
  // fetch_add returns the old value, so adding 1 gives the number now stored: from 4, this start
  // owns 5.
  const std::uint64_t generation = bridge->generation.fetch_add(1) + 1;

  trace_startup_stage("locate-runtime");
  // /proc/self/exe links to the running program, so the runtime is found beside it whatever the
  // working directory: /opt/app/shell leads to /opt/app/runtime.
  auto executable = real_path("/proc/self/exe");
  const fs::path runtime_candidate = executable ? executable->parent_path() / "runtime" : fs::path("runtime");
  // Starts out holding the executable's error, so a failed lookup above is reported by the check
  // below. Otherwise the next line replaces it.
  std::expected<fs::path, std::error_code> runtime_folder = std::unexpected(executable ? std::error_code() : executable.error());
  if (executable) runtime_folder = real_path(runtime_candidate);
  if (!runtime_folder)
    return Failure(fmt::format(fmt::runtime(kLocateRuntimeText), shown(runtime_candidate),
                               common::os::describe_error(runtime_folder.error())));

  trace_startup_stage("locate-profile");
  const fs::path configured = resolve_data_folder();
  auto data_folder = prepare_data_folder(configured);
  if (!data_folder) return Failure(fmt::format(fmt::runtime(kCreateDataFolderText), shown(configured), data_folder.error()));
  // Published as soon as the folder exists, so it stays set on the bridge when a later stage
  // fails.
  bridge->folders.lock()->data_folder = *data_folder;
  if (!executable) return Failure(common::os::describe_error(executable.error()));

  trace_startup_stage("verify-runtime");
  handler.show_startup_stage(kVerifyTitle, kVerifyDetail);
  auto installed = real_path(*runtime_folder);
  if (!installed)
    return Failure(fmt::format(fmt::runtime(kLocateInstalledText), shown(*runtime_folder),
                               common::os::describe_error(installed.error())));

  trace_startup_stage("read-runtime-inventory");
  auto descriptor = updates::read_runtime_descriptor(*installed / updates::kDescriptorFileName);
  if (!descriptor)
    return Failure(fmt::format(fmt::runtime(kReadInventoryText), updates::update_error_message(descriptor.error())));

  trace_startup_stage("read-runtime-trust");
  // The key comes from the installed runtime, not from a selected one, because it is needed to
  // build the update runtime that does the selecting.
  auto trust = common::os::read_bounded_file(*installed / "payload" / "trust" / "update-public.pem", kTrustKeyLimit);
  if (!trust) return Failure(fmt::format(fmt::runtime(kReadTrustText), bounded_read_text(trust.error())));
  if (!common::text::is_valid_utf8(*trust))
    return Failure(fmt::format(fmt::runtime(kReadTrustText), "stream did not contain valid UTF-8"));

  trace_startup_stage("construct-update-runtime");
  // The descriptor is moved in here and must not be used afterwards.
  auto update_runtime = updates::build_update_runtime(*data_folder, *installed / "payload", std::move(*descriptor), *trust);
  if (!update_runtime) return Failure(updates::update_error_message(update_runtime.error()));

  trace_startup_stage("select-runtime");
  const std::string token = common::text::new_uuid_v4();
  auto selection = updates::select_boot_runtime(*update_runtime, token);
  if (!selection)
    return Failure(fmt::format(fmt::runtime(updates::kSelectRuntimeFailedText),
                               updates::update_error_message(selection.error())));

  trace_startup_stage("runtime-selected");
  // A selection can succeed and still name no engine program, so this is checked before agent_path
  // is dereferenced further down.
  if (!selection->agent_path) return Failure(std::string(updates::kMissingEngineText));
  auto notice = updates::read_deferred_update_notice(*update_runtime);
  auto start = std::make_shared<SelectedStart>();
  // A notice that cannot be read is treated as no notice and does not fail the start.
  start->deferred_notice = notice ? std::move(*notice) : std::nullopt;
  // Copied because the next line moves the selection away, while its paths and version are needed
  // until the bootstrap line. The update runtime is moved as well, which is why the notice is read
  // before this point.
  const updates::SelectedRuntime chosen = *selection;
  start->readiness = std::make_shared<updates::TrialReadiness>(std::move(*update_runtime), std::move(*selection));
  // The pages come from the same runtime as the engine that is about to be started.
  bridge->folders.lock()->frontend_root = chosen.runtime_folder / "frontend";
  *bridge->selected_runtime.lock() = start;

  trace_startup_stage("read-vault-key");
  std::optional<std::string> key = read_vault_key();
  // Wipes the key on every way out, early returns included. It is declared after the key and so
  // destroyed before it, while the text still exists. It covers this string only; the bootstrap
  // line holds a copy that is wiped separately.
  struct KeyWipe {
    std::optional<std::string>& key;
    ~KeyWipe() {
      if (key) common::crypto::wipe_string(*key);
    }
  } key_wipe{key};

  trace_startup_stage("read-display-layout");
  // Read before the spawn, so a display that does not answer leaves no process to clean up.
  auto monitors = read_display_layout(handler);
  if (!monitors) return Failure(std::move(monitors.error()));

  // The stages above can take seconds. If the app began to exit or the generation moved on
  // meanwhile, this start is out of date and must end before it creates a process.
  if (bridge->exiting.load() || bridge->generation.load() != generation) return Failure(std::string(kAppClosingText));

  trace_startup_stage("spawn-agent");
  handler.show_startup_stage(kSpawnTitle, kSpawnDetail);
  auto spawned = spawn_engine(*bridge, *chosen.agent_path, chosen.runtime_folder, *data_folder);
  if (!spawned)
    return Failure(fmt::format(fmt::runtime(kSpawnFailedText), shown(*chosen.agent_path), shown(chosen.runtime_folder),
                               common::os::describe_error(spawned.error())));

  trace_startup_stage("agent-spawned");
  // Shown only once the spawn has succeeded, so a failed spawn brings up no notice.
  if (start->deferred_notice) handler.show_deferred_update_notice(*start->deferred_notice);
  *bridge->engine_process.lock() = std::move(spawned->child);
  // By now the bridge owns the child. A failure from here on does not destroy it with the locals,
  // but leaves it for the caller's stop_engine.
  const boost::json::value environment = probe_host_environment();
  // The last three members are pointers to locals, which have to stay alive and unchanged until
  // build_bootstrap_line returns.
  BootstrapInputs inputs{.root = chosen.runtime_folder,
                         .profile = *data_folder,
                         .executable = *executable,
                         .baseline_root = *runtime_folder,
                         .version = chosen.version,
                         .host_pid = static_cast<std::uint32_t>(::getpid()),
                         .master_key = &key,
                         .monitors = &*monitors,
                         .environment = &environment};
  auto line = build_bootstrap_line(inputs);
  if (!line) return Failure(std::move(line.error()));
  // The engine's input is connected with the bootstrap as its first line:
  // nothing the windows send (a screen layout, say) may come before it.
  auto sent = connect_engine_input(*bridge, std::move(spawned->input), *line);
  // Wiped before the result is looked at, so the key's copy is also cleared when sending failed.
  common::crypto::wipe_string(*line);
  if (!sent) return Failure(std::move(sent.error()));
  // Both calls get this start's generation, which ties them to this engine and not to a later one.
  // They come after the bootstrap has been sent, so a failed send starts neither.
  watch_engine_start(bridge, start, generation);
  run_engine_reader(bridge, std::move(*spawned->output), generation);
  return {};
}

}  // namespace start_backend_detail

// On an error a spawned process may still be held by the bridge; the caller has to follow up with
// stop_engine.
std::expected<void, std::string> start_backend(const std::shared_ptr<Bridge>& bridge) {
  return start_backend_detail::run_stages(bridge);
}

std::expected<void, std::string> restart_backend(const std::shared_ptr<Bridge>& bridge) {
  // The second of two restarts waits and then finds the first one's engine.
  static std::mutex restart_lock;
  // Held across both the stop and the start, so no second restart can slip in between them.
  std::lock_guard restarting(restart_lock);
  if (*bridge->engine_input.lock()) return std::unexpected(std::string(kStillConnectedText));
  // A disconnected input does not prove that the earlier process is gone, so it is stopped before
  // a new one takes its place on the bridge.
  stop_engine(*bridge);
  auto started = start_backend(bridge);
  // The start may have failed after its spawn. start_lock is already free again here, as
  // run_stages has returned.
  if (!started) stop_engine(*bridge);
  return started;
}

void run_backend_thread(const std::shared_ptr<Bridge>& bridge) {
  auto started = start_backend(bridge);
  if (started) return;
  // A start that fails while the app is closing is expected, so it ends without a message or an
  // exit code of its own.
  if (bridge->exiting.load()) return;
  trace_startup_stage("backend-start-failed");
  stop_engine(*bridge);
  // Prefix, error and newline are joined first so that the message goes out in a single write
  // call.
  std::string line(kStartFailedPrefix);
  line += started.error();
  line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  // Set before the failure is shown, so a start running meanwhile gives up at its own check of
  // this flag before it spawns.
  bridge->exiting.store(true);
  bridge->handler->show_startup_failure(started.error());
  // Requested last, after the failure has been handed to the handler; code 1 marks the run as
  // failed.
  bridge->handler->request_exit(1);
}

}  // namespace brackmoor::shell
