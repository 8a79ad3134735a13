// The one gate between core work and the main window, and the recording of
// token usage that model requests report.
#pragma once

#include "app-core/core/app_core.h"
#include "app-core/core/turn_event_sink.h"
#include "app-core/core/usage_ledger_host.h"
#include "app-core/core/window_event_sink.h"

#include <chrono>

namespace brackmoor::core {

inline constexpr const char* kUsageNotSavedPrefix = "Token usage could not be saved: ";

/// Delivers an event to the main window; while the app is locked only
/// "app-lock" events pass. "usage-record" events are recorded instead of
/// shown. Never fails towards the caller.
void emit_core_event(AppCore& core, bj::value event);

/// The same for an event that carries "state", the front-end state view:
/// {…event, "state": view, …after}. The view is of the workspace as it
/// stands at the call, written as text on the blocking pool from a copy of
/// the records (it is the largest part of the most frequent events of a
/// turn), or the one kept or being written for the same workspace; not at
/// all when it is longer than the window can be sent. The event is sent
/// once its view is written, and the window events emitted after it wait
/// for it: they keep their order.
void emit_state_event(AppCore& core, bj::object event, bj::object after = {});

/// The same, done once the event is handed to the window (or found too
/// late to send, the engine stopping): a step that must follow the event
/// waits for this.
Task<void> send_state_event(std::shared_ptr<AppCore> core, bj::object event, bj::object after = {});

/// Starts writing the view the next state event would carry; the view it
/// gives serves that event while the caller holds it and the workspace has
/// not changed. Gives none while the app is locked.
common::async::OneShotReceiver<std::shared_ptr<const std::string>> hold_state_view(AppCore& core);

/// Stores one "usage-record" event in the ledger and the answering message's
/// totals, in a task of its own (counted in `usage_recordings` until it
/// ends); a failure becomes a "storage-error" event.
void record_usage_event(AppCore& core, bj::object event);

/// Completes once every usage recording handed over has ended, or after
/// `bound`: shutdown waits for them before the host closes the ledger.
Task<void> settle_usage_recordings(AppCore& core, std::chrono::steady_clock::duration bound);

/// The ledger write, the message totals and the two usage events.
Task<Status> record_usage(std::shared_ptr<AppCore> core, bj::object record, std::string chat_id,
                          std::string message_id, bj::object event);

inline constexpr const char* kToolsDisabledDuringSummaryText = "Tools disabled during summarization.";

/// The sink of summarising model calls: only usage records pass, stamped
/// with the sink's chat and project; tools are refused, approvals declined
/// and questions skipped at once.
class SummarySink final : public TurnEventSink {
 public:
  SummarySink(std::string chat_id, std::string project_id, std::shared_ptr<AppCore> core)
      : chat_id_(std::move(chat_id)), project_id_(std::move(project_id)), core_(std::move(core)) {}
  void emit_event(bj::value event) override;
  Task<std::optional<std::string>> check_command(std::string command) override;
  Task<bj::value> call_host_tool(std::string name, ToolArguments arguments, std::optional<CancelHandle> scope,
                                 std::string call_id) override;
  Task<bool> request_approval(bj::object request, CancelHandle cancel) override;
  Task<std::optional<bj::object>> ask_questions(bj::object request, CancelHandle cancel) override;
  void set_steer_handle(std::shared_ptr<SteeringHandle> handle) override;

 private:
  std::string chat_id_;
  std::string project_id_;
  std::shared_ptr<AppCore> core_;
};

}  // namespace brackmoor::core
