// The records of one chat turn: the options its caller gives, the shared
// state every part of the running turn holds, and the prepared turn that
// the model rounds start from.
#pragma once

#include "app-core/cancel/cancel.h"
#include "app-core/context/chat_handoff.h"
#include "app-core/core/core_names.h"
#include "app-core/core/turn_neighbours.h"
#include "app-core/core/turn_participant.h"
#include "app-core/core/turn_view.h"
#include "app-core/records/resolved_model.h"
#include "common/async/guarded.h"
#include "common/async/semaphore.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brackmoor::core {

class AppCore;

/// How a turn starts besides its message.
struct TurnOptions {
  /// Shown as the user message in place of the prompt, which is then kept
  /// as the message's "internalPrompt".
  std::optional<std::string> display_text;
  /// The turn's scope is made a child of this one.
  std::optional<CancelHandle> parent_cancel;
  /// Copied into the user message's steering flag.
  bool steering = false;
  /// The turn of the prompt the chat's queue drain took: the commit that
  /// adds its user message lets go of the take (RunState::taken_prompts).
  bool queued_take = false;
};

/// The monotonic clock a turn's save throttle reads; tests replace it.
using TurnClock = std::function<std::chrono::steady_clock::time_point()>;

/// Where a turn's save requests stand (turn_saves.h keeps them).
struct TurnSaveWindow {
  /// When the turn last asked for a save: the window runs from there.
  std::chrono::steady_clock::time_point asked_at{};
  /// Events came since that no save was asked for.
  bool unsaved = false;
  /// A task waits for the window's end.
  bool awaiting_end = false;
  /// The turn's final save took over: nothing more is asked.
  bool ended = false;
  /// The requests so far: a window's end tells by it whether one came meanwhile.
  std::uint64_t requests = 0;
};

/// The primary and secondary model records of a Multi-Model turn.
struct TurnModelRecords {
  bj::value primary;
  bj::value secondary;
};

/// The shared record of one running turn, held by the prepared turn, the
/// turn's event sink and every tool call of the turn. Only the members that
/// sit behind a lock or are atomic change after preparation.
struct TurnState {
  /// The turn's model (the Multi-Model primary with a pair).
  ResolvedModel model;
  std::string chat_id;
  /// The assistant message the turn writes.
  std::string message_id;
  /// The project's id and name and the turn's working folder.
  TurnProject project;
  /// "read", "ask", "workspace" or "full".
  std::string access;
  /// The definitions offered in this turn.
  bj::array tools;
  std::optional<TurnModelRecords> multi_model;
  std::shared_ptr<AppCore> core;
  CancelHandle cancel;
  common::async::Guarded<LoopGuardState> loop_guard{LoopGuardState{}};
  /// Held for the whole of one loop review.
  common::async::Semaphore review_lock{1};
  TurnClock clock = [] { return std::chrono::steady_clock::now(); };
  /// The turn's save requests; the window starts when the turn is prepared.
  common::async::Guarded<TurnSaveWindow> saves{TurnSaveWindow{}};
  /// Cancelled when the turn's saves end, and with it a window's end still awaited.
  CancelHandle saves_ended = new_cancel_scope();
  /// The turn's first failure text.
  common::async::Guarded<std::optional<std::string>> failure_text{std::nullopt};
  /// The context window of the current model round, in tokens.
  common::async::Guarded<double> context_window{16000.0};
  /// Tool calls since the last visible update.
  std::atomic<std::uint32_t> tool_calls_since_update{0};
  /// The running answer's length and capacity as the last text delta left
  /// them: a delta that will not fit gets a larger buffer made before the
  /// core lock is taken, so a long answer never grows under the lock.
  std::atomic<std::size_t> answer_size{0};
  std::atomic<std::size_t> answer_capacity{0};
  std::uint32_t max_tool_calls_between_updates = 0;
  bool internal_agent = false;
  /// The turn retrieves and records no project memory: a hidden worker's
  /// chat, whose memory work every round would refuse.
  bool project_memory_off = false;
  bool detect_loops = false;
  bool subagents_enabled = false;
  /// What the units taking part in the turn do in it, made as the turn
  /// begins, before anything else of the turn runs, and read-only after.
  std::vector<TurnPart> parts;
};

/// The turn as the units that take part in it see it; `turn` must outlive it.
TurnView turn_view(const std::shared_ptr<TurnState>& turn);

struct PendingWorklistNote;

/// Everything the model rounds of a prepared turn start from.
struct PreparedTurn {
  /// The prompt, trimmed.
  std::string prompt_text;
  /// The transcript entries of the chat's earlier messages.
  std::vector<bj::object> transcript;
  /// The chat's five most recent handoff sets, oldest first.
  std::vector<HandoffSet> recent_handoffs;
  std::string user_message_id;
  /// The images and text files attached to the message, in the user's order.
  std::vector<std::string> image_ids;
  std::vector<std::string> file_ids;
  std::string system_prompt;
  std::string assistant_bio;
  std::string skills_text;
  std::string global_specifics;
  std::string project_specifics;
  std::string worklist_note;
  /// The worklist note while the host still reads it: a sent message's turn
  /// has it read while the turn saves and starts, and the rounds take it
  /// into `worklist_note` before their first request (`take_worklist_note`).
  std::shared_ptr<PendingWorklistNote> pending_worklist_note;
  std::string compaction_history;
  std::optional<std::string> last_message_id;
  std::optional<std::string> compaction_summary;
  bj::value context_layers;
  std::shared_ptr<TurnState> turn;
  std::uint64_t last_input_tokens = 0;
  std::uint32_t threshold = 0;
  bool auto_compact = false;
  bool retrieval = false;
};

}  // namespace brackmoor::core
