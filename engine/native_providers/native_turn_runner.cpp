/*
 * Runs one model round on Codex, Claude Code or Devin and turns the driver's outcome into the
 * turn's result. A cancelled or locked turn is refused first, then the request is parsed into the
 * round's records. Codex takes a short path of its own with a steering queue. The other programs
 * get an MCP bridge and a folder snapshot before they start if tools are offered, and afterwards
 * the bridge is shut down, the folder is scanned and the outcome is converted, in that order.
 */
#include "engine/native_providers/native_turn_runner.h"

#include "app-core/core/page_events.h"
#include "common/async/offload.h"
#include "common/json/json.h"
#include "common/os/files.h"
#include "engine/native_providers/claude_retry.h"
#include "engine/native_providers/native_usage.h"
#include "files/saved_changes/file_change.h"
#include "files/snapshots/change_snapshot.h"
#include "providers/api/json_fields.h"
#include "providers/client/cancel_link.h"
#include "providers/devin/devin_round.h"
#include "providers/mcp_bridge/mcp_bridge.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <utility>

namespace brackmoor::engine::native_providers_unit {

namespace native_runner_local {

namespace bj = boost::json;
using providers::NativeDriverOutcome;

/// The request's tools and transcript as the drivers take them, and the
/// round's facts.
struct RoundRecords {
  // Copied for Claude Code and Devin but moved for Codex. The tools and messages are moved out
  // where they are used, so one set of records serves one round.
  providers::NativeRunContext context;
  std::vector<providers::ToolDefinition> tools;
  std::vector<providers::NativeMessage> messages;
};

// Fails on an access text that does not parse or on tools that cannot be read, both before a
// bridge, snapshot or program has been started.
core::Result<RoundRecords> round_records(const core::ModelTurnRequest& request) {
  std::optional<providers::NativeAccess> access = providers::parse_native_access(request.access);
  if (!access) return std::unexpected(common::CoreError::invalid(kInvalidNativeAccessText));
  RoundRecords records;
  // tools_offered comes from the request's own list, before the tools are parsed.
  records.context = providers::NativeRunContext{.project_id = request.project_id,
                                                .project_folder = std::filesystem::path(request.project_path),
                                                .provider_id = request.provider.id,
                                                .provider_name = request.provider.name,
                                                .model_id = request.model.id,
                                                .purpose = request.purpose,
                                                .chat_id = request.chat_id,
                                                .tools_offered = !request.tools.empty(),
                                                .access = *access};
  auto tools = providers::tool_definitions_from_json(request.tools);
  if (!tools) return std::unexpected(std::move(tools.error()));
  records.tools = std::move(*tools);
  records.messages = providers::native_messages_from_json(request.messages);
  return records;
}

// An empty setting counts as not given, so the drivers receive none instead of an empty command or
// effort.
std::optional<std::string> unless_empty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> text_extra(const bj::object& extra, std::string_view key) {
  std::optional<std::string_view> text = common::json::string_member(extra, key);
  if (!text) return std::nullopt;
  // Copied out of the view, so the result does not depend on how long the JSON object lives.
  return std::string(*text);
}

/// A window of the model details: a positive whole number no greater than
/// 2^53 - 1.
std::optional<std::uint64_t> whole_window(const bj::object& details, std::string_view key) {
  const bj::value* value = details.if_contains(key);
  // A missing key gives none, which is also what an empty details object leads to.
  return value != nullptr ? providers::positive_whole_number(*value) : std::nullopt;
}

bj::object file_change_event(const files::FileChange& change) {
  bj::object event;
  event.reserve(3);
  event.emplace("type", core::page_event("file-change"));
  event.emplace("change", files::serialize_file_change(change));
  // True on each change event built here. File changes that a program reports itself go out as
  // activity events through the adapter instead.
  event.emplace("nativeScan", true);
  return event;
}

// Builds both notes about the scan, told apart by status: "failed" when no result came back,
// "completed" when the scan ended but did not cover everything.
bj::object scan_activity(std::string_view detail, std::string_view status) {
  bj::object event;
  event.reserve(4);
  event.emplace("type", core::page_event("activity"));
  event.emplace("title", kFileChangeScanTitle);
  event.emplace("detail", detail);
  event.emplace("status", status);
  return event;
}

/// The scan after a round: one "file-change" per changed file, then the
/// note that some files lay outside the snapshot; a scan that did not finish
/// says so instead. The round's result stays as it was.
core::Task<void> report_changes(const NativeRunner& runner, std::shared_ptr<const files::ChangeSnapshot> before,
                                const std::filesystem::path& folder, core::TurnEventSink& sink) {
  // The job owns what it reads: an abandoned round's frame is gone while
  // the pool finishes the scan.
  auto scan = [before = std::move(before), folder, data_dir = runner.data_dir] {
    return files::scan_turn_changes(*before, folder, data_dir);
  };
  std::optional<files::SnapshotChanges> changes =
      co_await common::async::offload_unless_lost(*runner.blocking_pool, std::move(scan));
  // With no result there is nothing to list, so the failure note is all that goes out. A limited
  // scan still lists what it found before its note.
  if (!changes) {
    sink.emit_event(scan_activity(kFileChangeScanFailedText, "failed"));
    co_return;
  }
  for (const files::FileChange& change : changes->changes) sink.emit_event(file_change_event(change));
  if (changes->limited) sink.emit_event(scan_activity(kFileChangeScanLimitedText, "completed"));
}

/// The Codex road: no bridge, snapshot or scan; the steering channel lives
/// as long as the round.
core::Task<NativeDriverOutcome> run_codex_road(const NativeRunner& runner, const core::ModelTurnRequest& request,
                                               RoundRecords records, std::shared_ptr<core::TurnEventSink> sink,
                                               const core::CancelHandle& cancel,
                                               const common::async::CancellationToken& token) {
  // The sending half goes to the adapter, which offers it to the turn once the driver reports that
  // it is ready; the receiving half goes to the driver.
  auto steering = common::async::make_bounded_queue<SteeringMessage>(kSteeringQueueRoom);
  auto adapter = std::make_shared<NativeHostAdapter>(sink, cancel, runner.environment, std::move(steering.first));
  // The tools go to the driver directly here, where the other programs reach them through the
  // bridge.
  CodexTurnInput input{.executable = unless_empty(request.provider.command),
                       .codex_home = text_extra(request.provider.extra, "codexHome"),
                       .context = std::move(records.context),
                       .model_id = request.model.id,
                       .efforts = request.model.efforts,
                       .effort = unless_empty(request.effort),
                       .instructions = request.system_text,
                       .messages = std::move(records.messages),
                       .tools = std::move(records.tools),
                       .cancel = token,
                       .steering = std::move(steering.second)};
  NativeDriverOutcome outcome = co_await runner.drivers.codex->run(std::move(input), adapter);
  // Clears the handle even if the driver never sent a not-ready event. It has to follow the run,
  // because a ready event during the run would set the handle again.
  sink->set_steer_handle(nullptr);
  co_return outcome;
}

/// A Claude Code or Devin round, after its bridge and snapshot.
core::Task<NativeDriverOutcome> run_program(const NativeRunner& runner, const core::ModelTurnRequest& request,
                                            RoundRecords& records, const std::shared_ptr<NativeHostAdapter>& adapter,
                                            const std::optional<std::filesystem::path>& bridge_file,
                                            const common::async::CancellationToken& token) {
  // Codex has returned before this point, so whatever is not DevinAcp is run as Claude Code.
  if (request.provider.known_protocol() == core::ProviderProtocol::DevinAcp) {
    providers::DevinRoundInput input{.context = records.context,
                                     .instructions = request.system_text,
                                     .messages = std::move(records.messages),
                                     .command = unless_empty(request.provider.command),
                                     .effort = unless_empty(request.effort),
                                     .mcp_config_path = bridge_file,
                                     .cancel = token,
                                     .deadlines = {}};
    co_return co_await runner.drivers.devin->run(std::move(input), adapter);
  }
  // model_details may be unset, and calling an empty std::function throws; an empty object stands
  // in, and both windows then become none.
  const bj::object details =
      runner.model_details ? runner.model_details(request.provider, request.model) : bj::object();
  // Both settings are read from the environment for this round, and either may be none. The bridge
  // file is none when the round offers no tools.
  ClaudeTurnInput setup{.model = {.context_window = whole_window(details, "contextWindow"),
                                  .model_context_window = whole_window(details, "modelContextWindow"),
                                  .model_id = request.model.id,
                                  .efforts = request.model.efforts,
                                  .resolved_model = text_extra(request.model.extra, "resolvedModel"),
                                  .wire_id = text_extra(request.model.extra, "wireId")},
                        .execution_settings = runner.environment->execution_settings(),
                        .context_settings = runner.environment->context_settings(),
                        .context = records.context,
                        .instructions = request.system_text,
                        .messages = std::move(records.messages),
                        .program = unless_empty(request.provider.command),
                        .effort = unless_empty(request.effort),
                        .mcp_config_path = bridge_file,
                        .extra_text = std::nullopt,
                        .extra_duration = std::nullopt,
                        .cancel = token,
                        .read_pool = runner.blocking_pool};
  // setup is passed without a move and stays in this frame until the last attempt has ended.
  co_return co_await run_claude_with_retries(*runner.drivers.claude, setup, adapter, runner.claude_retry_delays);
}

}  // namespace native_runner_local

core::Task<core::Result<core::ModelTurnOutcome>> run_native_turn(const NativeRunner& runner,
                                                                 core::ModelTurnRequest request,
                                                                 std::shared_ptr<core::TurnEventSink> sink,
                                                                 core::CancelHandle cancel) {
  // Cancellation is checked before the lock, so a turn that is both cancelled and locked reports
  // the cancellation.
  if (auto open = core::ensure_not_cancelled(cancel); !open) co_return std::unexpected(std::move(open.error()));
  if (!runner.environment->is_unlocked()) co_return std::unexpected(common::CoreError::locked());
  // Ties the turn's cancel handle to a token of the kind the drivers take; the link stays in this
  // frame until the round is over.
  providers::CancelLink link = providers::link_cancel_token(cancel);
  auto records = native_runner_local::round_records(request);
  if (!records) co_return std::unexpected(std::move(records.error()));
  const core::Provider provider = request.provider;

  // Returns ahead of the pool check below, so a Codex round with tools is not refused for a null
  // blocking_pool.
  if (provider.known_protocol() == core::ProviderProtocol::Codex) {
    providers::NativeDriverOutcome outcome =
        co_await native_runner_local::run_codex_road(runner, request, std::move(*records), sink, cancel, link.token());
    co_return convert_native_outcome(std::move(outcome), *sink, cancel, provider);
  }

  // Made without a steering sender, so these rounds never give the turn a steering handle.
  auto adapter = std::make_shared<NativeHostAdapter>(sink, cancel, runner.environment);
  // This one flag decides the bridge, the snapshot and, through the snapshot, the scan: a round
  // without tools has none of the three.
  const bool tools_offered = records->context.tools_offered;
  std::unique_ptr<providers::ProjectMcpBridge> bridge;
  std::optional<std::filesystem::path> bridge_file;
  if (tools_offered) {
    const auto executor = co_await boost::asio::this_coro::executor;
    // The bridge shares the driver's adapter, so tool calls arriving through it meet the same lock
    // and cancellation checks.
    auto started = co_await providers::serve_project_mcp_bridge(
        executor, runner.data_dir / kNativeBridgesFolder, std::move(records->tools),
        runner.environment->reporting_skill(), adapter);
    if (!started) co_return std::unexpected(common::CoreError::service(common::os::describe_error(started.error())));
    bridge = std::move(*started);
    bridge_file = bridge->config_path();
  }

  const std::filesystem::path folder = records->context.project_folder;
  std::shared_ptr<const files::ChangeSnapshot> before;
  // Must precede the dereference of the pool below. A round without tools may run with a null
  // pool.
  if (tools_offered && runner.blocking_pool == nullptr) {
    co_return std::unexpected(common::CoreError::service(kNativeSnapshotFailedText));
  }
  if (tools_offered) {
    // Taken before the program starts; a later snapshot would already contain the program's edits,
    // and the scan would miss them. The folder is copied into the job, which then needs nothing
    // from this frame.
    auto snapshot = [folder] { return files::take_change_snapshot(folder); };
    auto taken = co_await common::async::offload_unless_lost(*runner.blocking_pool, std::move(snapshot));
    // Without a baseline no changes could be worked out afterwards, so the round ends before the
    // program runs.
    if (!taken) co_return std::unexpected(common::CoreError::service(kNativeSnapshotFailedText));
    before = std::make_shared<const files::ChangeSnapshot>(std::move(*taken));
  }

  // A failure is held in outcome, not returned at once, so the bridge shutdown and the scan also
  // follow a failed run.
  providers::NativeDriverOutcome outcome =
      co_await native_runner_local::run_program(runner, request, *records, adapter, bridge_file, link.token());

  // The shutdown is awaited before reset() destroys the object it works on, and both come before
  // the scan.
  if (bridge) {
    co_await providers::shutdown_project_mcp_bridge(*bridge);
    bridge.reset();
  }
  if (before) co_await native_runner_local::report_changes(runner, std::move(before), folder, *sink);
  // Runs last and reads the cancel handle only now: if the driver failed and the turn is then
  // cancelled during the scan, the round is reported as cancelled.
  co_return convert_native_outcome(std::move(outcome), *sink, cancel, provider);
}

}  // namespace brackmoor::engine::native_providers_unit
