/*
 * Takes a prepared turn from its attachments to the end of its model rounds. run_model_rounds
 * grows one RoundInputs step by step: file and image texts go into the working prompt, the model's
 * capacity sets the window, and a compaction or retrieval extends the history context. The order
 * matters, since the compaction decision measures the prompt with its attachments, and retrieval
 * depends on whether the chat has been compacted. Workspace state is reached through short locked
 * steps and looked up again by id after each suspension, because a chat or message may be gone by
 * then. The finished inputs and message list are then shared by the round loop and the
 * participants that may run it again.
 */
#include "app-core/turn/model_rounds.h"

#include "app-core/context/prompt_texts.h"
#include "app-core/context/token_estimate.h"
#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/chat_index_host.h"
#include "app-core/core/image_host.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/saving.h"
#include "app-core/mutate_base/helpers.h"
#include "app-core/mutate_settings/settings_values.h"
#include "app-core/turn/compaction.h"
#include "app-core/turn/native_events.h"
#include "app-core/turn/tool_calls.h"
#include "app-core/turn/turn_parts.h"
#include "app-core/turn/turn_sink.h"
#include "app-core/turn/turn_start.h"
#include "app-core/turn/turn_state.h"
#include "app-core/turn/turn_waits.h"
#include "app-core/turn_texts/turn_texts.h"
#include "common/json/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace brackmoor::core {

namespace model_rounds_steps {

namespace json = common::json;

/// The texts of the records, each made by `entry`, joined by blank lines
/// under the heading, appended to the prompt after a blank line.
template <class Entry>
void append_records(std::string& prompt, const char* heading, const std::vector<bj::value>& records, Entry entry) {
  // Writes the heading even for an empty list, so both callers return before this when they have
  // no records.
  prompt += "\n\n";
  prompt += heading;
  prompt += '\n';
  bool first = true;
  for (const bj::value& record : records) {
    if (!first) prompt += "\n\n";
    first = false;
    prompt += entry(record);
  }
}

/// The stored copy of an attached file: a cloud reference keeps no content.
bj::value stored_attachment_copy(const bj::value& record) {
  // Only a record whose "cloud" object has the string "reference" as its "mode" loses its content;
  // every other shape is returned whole.
  const bj::object* object = record.if_object();
  if (!object) return record;
  const bj::value* cloud = object->if_contains("cloud");
  const bj::object* cloud_object = cloud ? cloud->if_object() : nullptr;
  const bj::value* mode = cloud_object ? cloud_object->if_contains("mode") : nullptr;
  if (!mode || !mode->is_string() || mode->get_string() != "reference") return record;
  bj::object copy = *object;
  // stable_erase keeps the remaining members in their order, where a plain erase may move the last
  // member into the gap.
  copy.stable_erase("content");
  return copy;
}

/// Runs `step` on the turn's assistant message under the core lock, when the
/// chat and the message still exist.
template <class Step>
void with_turn_message(AppCore& core, const TurnState& turn, Step step) {
  with_workspace(core, [&](WorkspaceState& workspace) {
    Chat* chat = find_chat(workspace, turn.chat_id);
    if (Message* message = chat ? find_message(*chat, turn.message_id) : nullptr) step(*message);
  });
}

/// The records of the attached files, with their texts added to the prompt.
Task<Status> read_attachments(const std::shared_ptr<AppCore>& core, const PreparedTurn& prepared,
                              std::string& prompt) {
  const TurnState& turn = *prepared.turn;
  std::vector<bj::value> records;
  // Announced only when there is a file to wait for, so a turn without attachments shows no such
  // wait.
  if (!prepared.file_ids.empty()) announce_turn_wait(turn, TurnWait::Attachments);
  for (const std::string& file_id : prepared.file_ids) {
    auto record = co_await core->host->role<ImageHost>().attachment_record(file_id, turn.chat_id, turn.cancel);
    if (!record) co_return std::unexpected(std::move(record.error()));
    // Must come before the record is moved into the list. The chat gets the reduced copy, while
    // the full record, content included, goes on to the prompt. If a later file fails, the chat
    // keeps the copies already replaced, but the prompt is untouched, since texts are appended
    // after the loop.
    refresh_message_attachment(*core, turn.chat_id, prepared.user_message_id, file_id,
                               stored_attachment_copy(*record));
    records.push_back(std::move(*record));
  }
  if (records.empty()) co_return Status{};
  (void)co_await save_workspace(core);
  append_records(prompt, kAttachedFilesHeading, records,
                 [](const bj::value& record) { return attached_file_entry(record); });
  co_return Status{};
}

/// The image records of the message, with their texts added to the prompt.
Task<Status> read_images(const std::shared_ptr<AppCore>& core, const PreparedTurn& prepared, std::string& prompt) {
  const std::shared_ptr<TurnState>& turn = prepared.turn;
  std::vector<bj::value> records;
  if (!prepared.image_ids.empty()) announce_turn_wait(*turn, TurnWait::Images);
  for (const std::string& image_id : prepared.image_ids) {
    auto record = co_await core->host->role<ImageHost>().describe_chat_image(
        image_id, turn->chat_id, image_turn_values(*turn), turn->cancel, std::make_shared<TurnSink>(turn));
    if (!record) co_return std::unexpected(std::move(record.error()));
    // Unlike a file record, the image record is stored as it is, with no content taken out.
    refresh_message_attachment(*core, turn->chat_id, prepared.user_message_id, image_id, *record);
    records.push_back(std::move(*record));
  }
  if (records.empty()) co_return Status{};
  (void)co_await save_workspace(core);
  append_records(prompt, kAttachedImagesHeading, records,
                 [](const bj::value& record) { return image_record_text(record); });
  co_return Status{};
}

/// Asks the model's capacity once for the turn and records its window.
Task<ModelCapacity> ask_capacity(const std::shared_ptr<AppCore>& core, TurnState& turn) {
  // The stored usage is read out first so that no workspace access spans the wait for the
  // provider. The resulting window is kept twice: in the turn state, where the history tools size
  // their answers by it, and in the chat's "contextWindow".
  std::optional<bj::value> stored = read_workspace(*core, [&](const WorkspaceState& workspace) {
    return stored_chat_usage(find_chat(workspace, turn.chat_id), turn.model.provider.id, turn.model.model.id);
  });
  ModelCapacity capacity =
      co_await core->provider_runtime->model_capacity(turn.model.provider, turn.model.model, std::move(stored));
  *turn.context_window.lock() = capacity.context_window;
  with_workspace(*core, [&](WorkspaceState& workspace) {
    if (Chat* chat = find_chat(workspace, turn.chat_id)) chat->extra["contextWindow"] = capacity.context_window;
  });
  co_return capacity;
}

/// The input measure of the turn before its first round, and its source.
std::pair<std::uint64_t, const char*> measure_input(const PreparedTurn& prepared,
                                                    std::span<const bj::object> transcript,
                                                    const std::string& prompt) {
  // Measured as the array the transcript would be written as, without one.
  std::uint64_t estimate = tokens_of_bytes(written_bytes(transcript));
  // Counts every text that joins the transcript in the request, with the prompt already holding
  // its attachments, so a large file can by itself bring the turn to the compaction threshold.
  for (const std::string* text : {&prompt, &prepared.system_prompt, &prepared.assistant_bio, &prepared.skills_text,
                                  &prepared.global_specifics, &prepared.project_specifics,
                                  &prepared.compaction_history}) {
    estimate += estimate_text_tokens(*text);
  }
  // The larger measure wins, so a low estimate cannot hide a high reported count. An estimate of
  // 90000 against a reported 70000 gives 90000 as estimated; equal numbers are labelled as
  // reported. The label ends up in the activity text and in the stored compaction record.
  if (estimate > prepared.last_input_tokens) return {estimate, kEstimatedSource};
  return {prepared.last_input_tokens, kReportedSource};
}

/// Folds the transcript into a stored summary before the first round.
Task<Status> compact_before_first_round(const std::shared_ptr<AppCore>& core, const PreparedTurn& prepared,
                                        double window, const char* source, std::vector<bj::object>& transcript,
                                        std::string& history) {
  const std::shared_ptr<TurnState>& turn = prepared.turn;
  emit_activity(turn, kAutoCompactingTitle,
                fmt::format("{}% threshold reached ({}). Original messages remain searchable.", prepared.threshold,
                            source),
                "running");
  // The job gets a copy of the transcript, so a failed summary leaves the caller's list whole.
  SummaryJob job{.history = transcript,
                 .context_window = window,
                 .previous_summary = prepared.compaction_summary,
                 .project = turn->project,
                 .model = turn->model,
                 .chat_id = turn->chat_id,
                 .cancel = turn->cancel};
  // Forwards the summary's progress to the turn as native events and drops values that are not
  // objects. The lambda holds its own share of the turn, which keeps the state alive for as long
  // as the emitter exists.
  CoreEventEmitter emit = [turn](bj::value event) {
    if (event.is_object()) apply_native_event(turn, std::move(event.get_object()));
  };
  auto summary = co_await summarize_history_segments(core, std::move(job), std::move(emit));
  if (!summary) co_return std::unexpected(std::move(summary.error()));
  const std::string at = now_timestamp();
  with_workspace(*core, [&](WorkspaceState& workspace) {
    // Looked up afresh because the chat may have been removed while the summary was being made.
    Chat* chat = find_chat(workspace, turn->chat_id);
    if (!chat) return;
    bj::object record;
    record.reserve(5);
    record.emplace("summary", *summary);
    record.emplace("throughId", prepared.last_message_id ? bj::value(*prepared.last_message_id) : bj::value());
    record.emplace("at", at);
    record.emplace("reason", "automatic");
    record.emplace("triggerSource", source);
    chat->compaction = bj::value(std::move(record));
    // The stored usage described the history before it was folded, so it is cleared and no longer
    // stands for the chat's size.
    chat->extra["usage"] = nullptr;
    // Built from the chat, so it has to follow the assignment of the new compaction record above.
    history = compaction_history_text(*chat);
  });
  // The summary now stands in for these messages; keeping them would send the same history twice.
  transcript.clear();
  (void)co_await save_workspace(core);
  emit_completed_activity(turn, kContextCompactedTitle, kContextCompactedDetail);
  co_return Status{};
}

/// Original messages of a compacted chat that fit the prompt, as evidence.
Task<void> retrieve_chat_messages(AppCore& core, const PreparedTurn& prepared, double window,
                                  const std::vector<bj::object>& transcript, const std::string& prompt,
                                  std::string& history) {
  const std::shared_ptr<TurnState>& turn = prepared.turn;
  // Reads the workspace and not the prepared turn, so a compaction made a moment ago in this same
  // turn counts as well.
  const bool compacted = read_workspace(core, [&](const WorkspaceState& workspace) {
    const Chat* chat = find_chat(workspace, turn->chat_id);
    return chat && chat->compaction.has_value();
  });
  if (!compacted || !prepared.retrieval) co_return;
  // Names the messages the prompt already carries, together with the user's message and the
  // response being written, so that the search does not spend its eight hits on them.
  std::vector<std::string> excluded = transcript_message_ids(transcript, prepared.user_message_id, turn->message_id);
  auto answer = co_await core.host->role<ChatIndexHost>().search_chat(
      turn->chat_id, prompt, 8, window_share_characters(window, 0.12, 30000), std::move(excluded));
  // A failed search is treated like one without matches: the turn goes on without the extra
  // evidence and does not end in an error.
  const bj::object* found = answer ? answer->if_object() : nullptr;
  const bj::value* matches = found ? found->if_contains("matches") : nullptr;
  // Leaves before the history is touched, so an empty result adds no introduction with nothing
  // under it.
  if (!matches || !matches->is_array() || matches->get_array().empty()) co_return;
  const bj::array& hits = matches->get_array();
  history += "\n\n";
  history += kRetrievedIntro;
  history += '\n';
  std::string lines;
  bool first = true;
  for (const bj::value& hit : hits) {
    const bj::object* object = hit.if_object();
    // A skipped entry does not clear `first`, so the separators stay right even when the leading
    // hit is not an object.
    if (!object) continue;
    if (!first) {
      history += "\n\n";
      lines += '\n';
    }
    first = false;
    history += retrieved_message_block(*object);
    lines += retrieved_message_line(*object);
  }
  with_turn_message(core, *turn,
                    [&](Message& message) { message.extra["retrieved"] = retrieved_message_ids(hits); });
  emit_activity(turn, kRetrievedTitle, std::move(lines), "completed");
}

/// The rounds again, as a participant may run them once they ended well.
class RoundsAgain final : public TurnRounds {
 public:
  // Keeps references to the inputs and messages, which are locals of run_model_rounds; the object
  // must not outlive that coroutine. Sharing them lets a further run continue from what the
  // earlier rounds appended and from a history they may have compacted.
  RoundsAgain(std::shared_ptr<AppCore> core, std::shared_ptr<TurnState> turn, RoundInputs& inputs, bj::array& messages,
              std::shared_ptr<TurnEventSink> sink)
      : core_(std::move(core)), turn_(std::move(turn)), inputs_(inputs), messages_(messages), sink_(std::move(sink)) {}

  bj::array& messages() override { return messages_; }
  Task<Status> run_rounds() override { return run_round_loop(core_, turn_, inputs_, messages_, sink_); }

 private:
  std::shared_ptr<AppCore> core_;
  std::shared_ptr<TurnState> turn_;
  RoundInputs& inputs_;
  bj::array& messages_;
  std::shared_ptr<TurnEventSink> sink_;
};

}  // namespace model_rounds_steps

Result<ContextPacket> round_context_packet(const TurnState& turn, const RoundInputs& inputs, bj::array messages) {
  const PreparedTurn& prepared = *inputs.prepared;
  const ModelCapacity& capacity = inputs.capacity;
  ContextPacketInput input;
  // Left unset when the model's limit is not known, so that the number is not taken for a real
  // limit.
  if (capacity.input_limit_known) input.input_limit = capacity.input_limit;
  input.base_system_prompt = prepared.system_prompt;
  // The worklist note is joined here for each packet and not stored in the history context, so it
  // survives when the round loop replaces that text with a working summary.
  input.history_text = prepared.worklist_note + "\n\n" + inputs.history_context;
  input.messages = std::move(messages);
  input.bio_text = prepared.assistant_bio;
  input.global_specifics_text = prepared.global_specifics;
  input.project_specifics_text = prepared.project_specifics;
  input.enabled_skills_text = prepared.skills_text;
  input.tool_definitions = turn.tools;
  input.layer_settings = prepared.context_layers;
  input.handoff_sets = prepared.recent_handoffs;
  input.context_window = capacity.context_window;
  // A model that allows 64000 output tokens is asked for 16384, while one that allows 4096 keeps
  // 4096.
  input.output_limit = std::min(capacity.output_limit, kRoundOutputLimitCap);
  input.protocol_reserve = capacity.local_reserve;
  return assemble_context_packet(std::move(input));
}

void refresh_message_attachment(AppCore& core, std::string_view chat_id, std::string_view message_id,
                                std::string_view attachment_id, const bj::value& record) {
  // The chat is copied inside the locked step and indexed after it, which keeps the indexing out
  // of the lock. The copy is returned even when the message is missing, so the chat is indexed
  // again anyway; only a missing chat skips that.
  std::optional<Chat> copy = with_workspace(core, [&](WorkspaceState& workspace) -> std::optional<Chat> {
    Chat* chat = find_chat(workspace, chat_id);
    if (!chat) return std::nullopt;
    Message* message = find_message(*chat, message_id);
    if (message && message->attachments) {
      for (bj::value& entry : *message->attachments) {
        const bj::object* object = entry.if_object();
        const bj::value* id = object ? object->if_contains("id") : nullptr;
        // Assigning the record destroys the old value that `object` and `id` point into, so
        // neither may be used after it. The loop goes on, since the same id can occur more than
        // once.
        if (id && id->is_string() && id->get_string() == attachment_id) entry = record;
      }
    }
    return *chat;
  });
  if (copy) core.host->role<ChatIndexHost>().index_chat(std::move(*copy));
}

Task<Status> run_model_rounds(std::shared_ptr<AppCore> core, std::shared_ptr<PreparedTurn> prepared) {
  namespace steps = model_rounds_steps;
  const std::shared_ptr<TurnState> turn = prepared->turn;
  RoundInputs inputs;
  inputs.prepared = prepared;
  inputs.working_prompt = prepared->prompt_text;

  if (auto read = co_await steps::read_attachments(core, *prepared, inputs.working_prompt); !read) co_return read;
  inputs.capacity = co_await steps::ask_capacity(core, *turn);
  const double window = inputs.capacity.context_window;
  if (auto read = co_await steps::read_images(core, *prepared, inputs.working_prompt); !read) co_return read;

  // The rounds are the transcript's last reader: it is theirs to cut down.
  std::vector<bj::object> transcript = std::move(prepared->transcript);
  // A moved-from vector has no guaranteed content; clearing it makes the prepared transcript
  // definitely empty.
  prepared->transcript.clear();
  inputs.history_context = prepared->compaction_history;
  const auto [measured, source] = steps::measure_input(*prepared, transcript, inputs.working_prompt);
  // With a window of 200000 and a threshold of 80, compaction is due from 160000 tokens on, that
  // number included. The check for a window above 0 is needed because any measure would reach a
  // threshold of 0.
  const bool due = window > 0 && prepared->auto_compact &&
                   static_cast<double>(measured) >= window * static_cast<double>(prepared->threshold) / 100.0;
  // A prompt can cross the threshold by itself, but without earlier messages there is nothing to
  // fold.
  if (due && !transcript.empty()) {
    if (auto compacted = co_await steps::compact_before_first_round(core, *prepared, window, source, transcript,
                                                                     inputs.history_context);
        !compacted) {
      co_return compacted;
    }
  }
  // Runs after the compaction so that it sees the new record and the emptied transcript, and can
  // bring back originals the summary has just replaced.
  co_await steps::retrieve_chat_messages(*core, *prepared, window, transcript, inputs.working_prompt,
                                         inputs.history_context);
  RoundsStart start{.prompt = inputs.working_prompt, .context_window = window, .history = inputs.history_context};
  co_await run_parts_before_rounds(turn, start);

  // Has to precede the round loop, because round_context_packet puts the prepared turn's worklist
  // note at the head of each packet's history.
  co_await take_worklist_note(*prepared);

  bj::array messages = role_content_messages(transcript);
  // The current prompt goes last, after the earlier messages. Following a compaction it is the
  // only message, and the history context carries the rest.
  messages.push_back(bj::object{{"role", "user"}, {"content", inputs.working_prompt}});
  std::shared_ptr<TurnEventSink> sink = std::make_shared<TurnSink>(turn);
  // A failed or cancelled loop returns here, so the participants' closing part runs only after
  // rounds that ended well.
  if (auto rounds = co_await run_round_loop(core, turn, inputs, messages, sink); !rounds) co_return rounds;
  steps::RoundsAgain again(core, turn, inputs, messages, sink);
  // Awaited in place, which keeps the locals that `again` refers to alive; the participants'
  // status becomes the result of the whole phase.
  co_return co_await run_parts_after_rounds(turn, again);
}

}  // namespace brackmoor::core
