/*
 * Opens the terminal unit by gathering the services it needs, starting the relay that turns
 * session events into window events, and building the host around a new session registry. The
 * registry holds the sending end of the event channel and the relay the receiving end, and one
 * lock probe is shared by relay, registry and host. The host is then bound into the method rows
 * and into the lock, chat release and shutdown hooks, which share its ownership. When only the
 * rows are wanted, the opening returns before it asks for any service.
 */
#include "engine/terminal_sessions/terminal_sessions_unit.h"

#include "app-core/core/page_events.h"
#include "engine/link/window_events.h"
#include "engine/native_providers/bridge_folder_unit.h"
#include "engine/unit/unit_spec.h"
#include "files/jobs/job_manager.h"
#include "providers/claude/claude_launch.h"
#include "providers/claude_cli/claude_detection.h"
#include "providers/native/cli_process.h"
#include "providers/native/provider_error.h"

#include <boost/asio/this_coro.hpp>

#include <utility>

namespace brackmoor::engine::terminal_sessions_unit {

namespace bj = boost::json;

namespace {

// The Claude Code program as the registry starts it: found by its detection,
// exec'd directly, given only a private bridge configuration.
files::SessionPrograms claude_programs() {
  files::SessionPrograms programs;
  programs.detect = [](std::optional<std::string> executable, common::async::CancellationToken token)
      -> Task<std::expected<files::DetectedProgram, files::DetectionFailure>> {
    auto detecting = providers::detect_claude_cli(std::move(executable), std::move(token));
    auto detected = co_await std::move(detecting);
    if (!detected) {
      // The cancelled flag travels beside the message, so a detection that was called off stays
      // distinguishable from one that failed.
      co_return std::unexpected(files::DetectionFailure{.message = std::move(detected.error().message),
                                                        .cancelled = detected.error().cancelled()});
    }
    // A session records the version number alone: "2.0.14" of "2.0.14 (Claude Code)".
    std::optional<std::string> version;
    // Without a space find returns npos, and substr then keeps the whole text, so a bare "2.0.14"
    // passes unchanged. A missing version stays missing.
    if (detected->version) version = detected->version->substr(0, detected->version->find(' '));
    co_return files::DetectedProgram{.available = detected->available,
                                     .path = std::move(detected->path),
                                     .version = std::move(version),
                                     .message = std::move(detected->message)};
  };
  programs.command = [](std::string program,
                        std::vector<std::string> arguments) -> std::expected<files::TerminalCommand, std::string> {
    auto command = providers::cli_command(std::move(program), std::move(arguments));
    if (!command) return std::unexpected(std::move(command.error()));
    return files::TerminalCommand{.program = std::move(command->program), .arguments = std::move(command->arguments)};
  };
  // The check returns a value when it objects to the file, so the negation makes true mean that
  // the configuration is accepted. The objection itself is not passed on.
  programs.private_config = [](const std::filesystem::path& path) {
    return !providers::check_private_mcp_config(path).has_value();
  };
  return programs;
}

}  // namespace

core::Unit make_terminal_sessions_unit(std::shared_ptr<TerminalSessionHost> host) {
  core::Unit unit;
  UnitMethodWrapper<TerminalStep> wrap;
  if (host) {
    // The lambda holds its own shared pointer and passes a copy to each call, so a running step
    // keeps the host alive even if the unit is dropped meanwhile.
    wrap = [host](TerminalStep step, bj::object args, core::HostActionContext context) {
      return reply_outcome(step(host, std::move(args), std::move(context)));
    };
  }
  add_unit_methods(unit, terminal_session_methods(), std::move(wrap));
  // The hooks below capture the host and would work on a null pointer without it, so a unit made
  // for its rows alone leaves here with none set.
  if (!host) return unit;
  unit.hooks.lock = [host]() { return stop_all_terminal_sessions(host); };
  unit.hooks.release_chat = [host](std::string chat_id) {
    return stop_chat_terminal_sessions(host, std::move(chat_id));
  };
  unit.hooks.shutdown = [host]() { return close_terminal_sessions_on_shutdown(host); };
  return unit;
}

Task<Result<core::Unit>> open_terminal_sessions_unit(const UnitContext& context) {
  // Must stay ahead of the service lookups, since listing the rows needs none of them and starts
  // no relay.
  if (context.rows_only) co_return make_terminal_sessions_unit(nullptr);
  // Each service asked for here is also named in the needs of the spec at the end; the two lists
  // have to change together.
  auto facts = context.need<StartFacts>();
  if (!facts) co_return std::unexpected(std::move(facts.error()));
  auto bridges = context.need<native_providers_unit::NativeBridgeFolder>();
  if (!bridges) co_return std::unexpected(std::move(bridges.error()));
  auto jobs = context.need<files::CommandJobManager>();
  if (!jobs) co_return std::unexpected(std::move(jobs.error()));

  const std::function<bool()> locked = context.app_lock_probe();
  auto [sender, receiver] = files::make_session_event_channel();
  // The relay starts before the registry exists, so a failure can return with no registry to
  // close. The callback drops an event when there is no link or the app is locked, rather than
  // keeping it for later, and an empty probe counts as unlocked. Its "type" member is overwritten
  // before the event is sent to the window.
  auto relayed =
      files::start_session_event_relay(std::move(receiver), locked, [link = context.link, locked](bj::value event) {
        // Asked again: the lock may have engaged since the relay looked.
        if (!link || (locked && locked())) return;
        // The session's record names its kind; the page knows it by the table's name.
        if (bj::object* object = event.if_object()) (*object)["type"] = core::page_event("claude-native");
        (void)emit_window_event(*link, "main", kPageEventChannel, std::move(event), false);
      });
  if (!relayed) co_return std::unexpected(common::CoreError::service("Native session events could not start."));

  // Awaited apart: g++ 12 mishandles a co_await inside a braced initializer.
  boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  auto host = std::make_shared<TerminalSessionHost>(
      TerminalHostParts{.bridge_folder = (*bridges)->path,
                        .reporting_skill = (*facts)->reporting_skill,
                        .registry = files::new_native_session_registry(std::move(sender), locked, claude_programs()),
                        .core_cell = context.core_cell,
                        .locked = locked,
                        .jobs = *jobs,
                        .pool = context.blocking_pool,
                        .executor = std::move(executor)});
  // The host is offered to other units before its own unit is made, and a refusal ends the
  // opening. The pointer is copied here and moved only on the next line.
  if (auto provided = context.provide(host); !provided) co_return std::unexpected(std::move(provided.error()));
  co_return make_terminal_sessions_unit(std::move(host));
}


std::vector<UnitSpec> terminal_sessions_unit_specs() {
  // The provided type must match what the opening passes to provide, and the names in closes_after
  // are those of other units, matched as text.
  return {{.name = "terminal sessions",
           .open = open_terminal_sessions_unit,
           .needs = services<StartFacts, native_providers_unit::NativeBridgeFolder, files::CommandJobManager>(),
           .provides = services<TerminalSessionHost>(),
           // The update service, the chain's outermost link, stops before the links under it.
           .closes_after = {"command jobs", "update"}}};
}

}  // namespace brackmoor::engine::terminal_sessions_unit
