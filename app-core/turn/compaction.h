// Folding a chat's history into a stored summary written by the chat's own
// model: the "compact" command and its background task, and the segment
// summarisation that a turn's automatic compaction shares.
#pragma once

#include "app-core/cancel/cancel.h"
#include "app-core/core/chat_turns.h"
#include "app-core/core/core_names.h"
#include "app-core/core/turn_neighbours.h"
#include "app-core/records/resolved_model.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

class AppCore;
class ActiveWorkGuard;
struct Chat;

inline constexpr const char* kCompactionRunningText = "Stop the chat before compacting.";
inline constexpr const char* kCompactionNoChatText = "Choose a chat first.";
inline constexpr const char* kCompactionNoModelText = "Select a model before compacting.";
inline constexpr const char* kCompactingDetailText = "Compacting this chat\u2026";
inline constexpr const char* kNothingToCompactText = "No new messages to compact.";
inline constexpr const char* kCompactedText = "Context compacted. Original messages remain searchable.";
inline constexpr const char* kCompactionStoppedText = "Compaction stopped. Original context preserved.";
inline constexpr const char* kEmptySummaryText =
    "Compaction returned an empty summary. Original context was preserved.";
inline constexpr const char* kSummaryTooLargeText =
    "Compaction summary is too large. Original context was preserved; try a different model.";

/// Hands one event on (to the windows, or to a turn's running message).
using CoreEventEmitter = std::function<void(bj::value)>;

/// What one summarisation works from; plain values, so that a turn's
/// automatic compaction fills it as well as the "compact" command.
struct SummaryJob {
  /// Transcript entries {"id", "role", "content"} (and whatever else a
  /// request message carries: "tool_call_id", "tool_calls"), in order.
  std::vector<bj::object> history;
  /// The model's context window W in tokens.
  double context_window = 16000;
  /// The summary the new one continues; none (or empty) for a first one.
  std::optional<std::string> previous_summary;
  /// The chat's project: id, name and working folder.
  TurnProject project;
  ResolvedModel model;
  std::string chat_id;
  /// Handed to every model request and looked at before each segment.
  CancelHandle cancel;
};

/// The transcript cut into the pieces the model summarises one after
/// another, and the summary character limit L.
struct HistorySegments {
  std::vector<std::string> segments;
  std::uint64_t summary_limit = 0;
};

/// Segment size S in characters for a context window of W tokens.
std::uint64_t compaction_segment_chars(double context_window);
/// Summary limit L in characters for a context window of W tokens.
std::uint64_t compaction_summary_chars(double context_window);
/// Output token limit of a summarisation request.
std::uint64_t compaction_output_tokens(double context_window);

/// The transcript text of one request message: "[label] role:\ncontent",
/// with the message's tool calls after it.
std::string render_transcript_entry(const bj::object& message);

/// The rendered history joined by blank lines, cut every S characters
/// (Unicode scalar values), with L.
HistorySegments split_history_segments(std::span<const bj::object> history, double context_window);

/// Summarises the history segment by segment, each request carrying the
/// summary so far; `emit` gets a "compacting" event before each segment.
/// The final summary, or the first failure.
Task<Result<std::string>> summarize_history_segments(std::shared_ptr<AppCore> core, SummaryJob job,
                                                     CoreEventEmitter emit);

/// A copy of the chat's "usage" when its "usageProvider" and "usageModel"
/// name this provider and model; none otherwise.
std::optional<bj::value> stored_chat_usage(const Chat* chat, std::string_view provider_id,
                                           std::string_view model_id);

/// The refusal for a chat that is running.
std::string compaction_running_error();

/// An emitter that stamps each event object with the chat's "chatId"
/// (appended when missing) and sends it to the windows.
CoreEventEmitter chat_event_emitter(std::string chat_id, std::shared_ptr<AppCore> core);

/// The compaction of one chat, from finding it to storing the summary;
/// failures of the summarisation itself are reported by event and end
/// with success.
Task<Status> compact_chat(std::shared_ptr<AppCore> core, std::string chat_id);

/// The background task of the "compact" command: runs the compaction,
/// reports its error as an "error" event and gives back the unit of
/// active work the command counted for it.
Task<void> chat_compaction_task(std::string chat_id, std::shared_ptr<AppCore> core, ActiveWorkGuard work);

/// The "compact" command: refuses a running chat, otherwise starts the
/// background task and answers {"started": true}.
Task<Result<bj::value>> start_chat_compaction(std::shared_ptr<AppCore> core, bj::object args);

/// The core work behind the "compact" command.
class ManualChatCompaction final : public ChatCompaction {
 public:
  // ChatCompaction
  CoreCommandTask start_chat_compaction(std::shared_ptr<AppCore> core, bj::object args) override;
};

}  // namespace brackmoor::core
