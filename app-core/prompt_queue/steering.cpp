#include "app-core/prompt_queue/steering.h"

#include "app-core/cancel/cancel.h"
#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/chat_index_host.h"
#include "app-core/core/events.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/page_events.h"
#include "app-core/core/queue_drain.h"
#include "app-core/core/readers.h"
#include "app-core/core/saving.h"
#include "app-core/core/subagent_service.h"
#include "app-core/core/turn_event_sink.h"
#include "app-core/mutate_base/helpers.h"
#include "app-core/prompt_queue/prompt_queue_edits.h"
#include "app-core/prompt_queue/queued_prompt_validation.h"
#include "app-core/records/resolved_model.h"
#include "app-core/turn/turn_run.h"
#include "common/text/ids.h"

#include <boost/json/value.hpp>

#include <utility>

namespace brackmoor::core {

namespace steering_local {

constexpr std::size_t kSteeringMaxCharacters = 100'000;

/// What the steering command needs of the running turn, copied out of the
/// run-state lock.
struct TurnSeen {
  std::shared_ptr<SteeringHandle> channel;
  bool in_flight = false;
  bool prepared = false;
};

/// What the command needs of the chat, copied out of the core lock.
struct ChatSeen {
  std::string protocol;
  std::optional<QueuedPrompt> queued;
  bool queue_id_given = false;
};

bool matches_steering_item(const bj::value& item, std::string_view id) {
  const bj::object* object = item.if_object();
  if (!object) return false;
  const bj::value* type = object->if_contains("type");
  if (!type || !type->is_string() || type->get_string() != "steering") return false;
  const bj::value* message = object->if_contains("message");
  const bj::object* fields = message ? message->if_object() : nullptr;
  const bj::value* message_id = fields ? fields->if_contains("id") : nullptr;
  return message_id && message_id->is_string() && message_id->get_string() == id;
}

void remove_steering_items(bj::array& flow, std::string_view id) {
  bj::array kept;
  kept.reserve(flow.size());
  for (bj::value& item : flow) {
    if (!matches_steering_item(item, id)) kept.push_back(std::move(item));
  }
  flow = std::move(kept);
}

void clear_claim(AppCore& core, std::string_view chat_id) {
  with_run_state(core, [&](RunState& run) {
    auto found = run.running.find(std::string(chat_id));
    if (found != run.running.end()) found->second.steering_in_flight = false;
  });
}

/// Steps 2 and 3 under one hold of the core lock.
Result<ChatSeen> read_chat(AppCore& core, std::string_view chat_id, const bj::object& args) {
  return read_workspace(core, [&](const WorkspaceState& workspace) -> Result<ChatSeen> {
    const Chat* chat = find_chat(workspace, chat_id);
    if (!chat) return std::unexpected(CoreError::invalid(kSteerTurnFinishedText));
    ChatSeen seen;
    auto pair = resolve_multi_model_pair(workspace, *chat);
    if (!pair) return std::unexpected(std::move(pair.error()));
    if (*pair) {
      seen.protocol = (*pair)->primary.provider.protocol;
    } else if (auto model = resolve_chat_model(workspace, chat)) {
      seen.protocol = model->provider.protocol;
    }
    const bj::value* queue_id = args.if_contains("queueId");
    if (queue_id && queue_id->is_string()) {
      seen.queue_id_given = true;
      if (chat->prompt_queue) {
        for (const QueuedPrompt& prompt : *chat->prompt_queue) {
          if (prompt.id == queue_id->get_string()) {
            seen.queued = prompt;
            break;
          }
        }
      }
      if (!seen.queued) return std::unexpected(CoreError::invalid(kSteerNotQueuedText));
    }
    return seen;
  });
}

/// The Claude Code road: the prompt goes to the queue's front marked as
/// steering, and the turn stops so that the drain runs it next.
Task<Result<bool>> redirect_turn(std::shared_ptr<AppCore> core, std::string chat_id, std::string text,
                                 std::optional<QueuedPrompt> queued) {
  auto placed = with_workspace(*core, [&](WorkspaceState& workspace) -> Status {
    Chat* chat = find_chat(workspace, chat_id);
    if (!chat) return std::unexpected(CoreError::invalid(kSteerTurnFinishedText));
    if (queued) {
      std::vector<QueuedPrompt>& queue = prompt_queue_mut(*chat);
      retain_without_id(queue, queued->id);
      QueuedPrompt front = *queued;
      front.steering = true;
      queue.insert(queue.begin(), std::move(front));
    } else {
      bj::object steer_args{{"prompt", text}, {"steering", true}};
      auto entry = validate_queued_prompt(*chat, steer_args, true);
      if (!entry) return std::unexpected(std::move(entry.error()));
    }
    chat->queue_paused = false;
    return {};
  });
  if (!placed) co_return std::unexpected(std::move(placed.error()));

  std::optional<CancelHandle> cancel = with_run_state(*core, [&](RunState& run) -> std::optional<CancelHandle> {
    auto found = run.running.find(chat_id);
    if (found == run.running.end()) return std::nullopt;
    found->second.redirect = true;
    return found->second.scope;
  });
  // A turn that ended meanwhile leaves the prompt at the front for the drain.
  if (cancel) cancel_with_reason(*cancel, kRedirectedNotice);
  (void)stop_chat_subagents(core->subagents.get(), chat_id, false, false);
  co_return false;
}

/// One live delivery between its record and its settling.
struct Delivery {
  std::string chat_id;
  std::string answer_id;
  std::string steering_id;
  /// The queued prompt it came from, if any.
  std::optional<std::string> queue_id;
};

/// Steps 6 and 7 in one hold of both locks: the claim goes in the hold that
/// settles the delivery, so a steering request that follows finds the queued
/// prompt already gone or kept, never a second message of it still to come,
/// and from here the message and the queue alone say which holds the text.
/// Answers the chat to index after an accepted delivery.
std::optional<Chat> settle_delivery(AppCore& core, const Delivery& delivery, bool accepted) {
  return with_workspace_and_run(core, [&](WorkspaceState& workspace, RunState& run) -> std::optional<Chat> {
    auto turn = run.running.find(delivery.chat_id);
    if (turn != run.running.end()) turn->second.steering_in_flight = false;
    run.steered_prompts.erase(delivery.steering_id);
    Chat* chat = find_chat(workspace, delivery.chat_id);
    if (!chat) return std::nullopt;
    Message* answer = find_message(*chat, delivery.answer_id);
    bj::array* flow = answer && answer->flow ? &*answer->flow : nullptr;
    if (accepted) {
      if (Message* message = find_message(*chat, delivery.steering_id)) message->extra["steeringStatus"] = "accepted";
      if (flow) {
        for (bj::value& item : *flow) {
          if (!matches_steering_item(item, delivery.steering_id)) continue;
          item.as_object()["message"].as_object()["steeringStatus"] = "accepted";
          break;
        }
      }
      if (delivery.queue_id && chat->prompt_queue) retain_without_id(*chat->prompt_queue, *delivery.queue_id);
      return *chat;
    }
    std::vector<Message>& messages = chat->messages.edit();
    std::erase_if(messages, [&](const Message& message) { return message.id == delivery.steering_id; });
    if (flow) remove_steering_items(*flow, delivery.steering_id);
    return std::nullopt;
  });
}

/// A delivery abandoned at its await (its request task dropped) is settled
/// as refused, quietly: the message goes, a queued prompt stays queued, and
/// the claim and the save's hold are let go of, so nothing is left half done.
class UnsettledDelivery {
 public:
  UnsettledDelivery(std::shared_ptr<AppCore> core, Delivery delivery)
      : core_(std::move(core)), delivery_(std::move(delivery)) {}
  UnsettledDelivery(UnsettledDelivery&&) = delete;
  ~UnsettledDelivery() {
    if (!core_ || !core_is_healthy(*core_) || !run_state_is_healthy(*core_)) return;
    try {
      (void)settle_delivery(*core_, delivery_, false);
    } catch (...) {
      return;
    }
  }

  std::optional<Chat> settle(bool accepted) {
    std::shared_ptr<AppCore> core = std::move(core_);
    return settle_delivery(*core, delivery_, accepted);
  }

 private:
  std::shared_ptr<AppCore> core_;
  Delivery delivery_;
};

}  // namespace steering_local

Task<Result<bool>> queue_or_steer_prompt(std::shared_ptr<AppCore> core, std::string chat_id, bj::object args) {
  using namespace steering_local;
  std::optional<TurnSeen> turn = with_run_state(*core, [&](RunState& run) -> std::optional<TurnSeen> {
    auto found = run.running.find(chat_id);
    if (found == run.running.end()) return std::nullopt;
    return TurnSeen{.channel = found->second.steering_handle,
                    .in_flight = found->second.steering_in_flight,
                    .prepared = found->second.prepared};
  });
  if (!turn) co_return std::unexpected(CoreError::invalid(kSteerTurnFinishedText));
  if (!turn->prepared) co_return std::unexpected(CoreError::invalid(kSteerPreparingText));

  auto chat = read_chat(*core, chat_id, args);
  if (!chat) co_return std::unexpected(std::move(chat.error()));

  const bj::value queued_text = chat->queued ? bj::value(chat->queued->prompt) : bj::value();
  auto text = required_text(chat->queued ? &queued_text : args.if_contains("prompt"), "Steering message",
                            kSteeringMaxCharacters);
  if (!text) co_return std::unexpected(std::move(text.error()));

  const bool attached = chat->queued ? !chat->queued->image_ids.empty() || !chat->queued->file_ids.empty()
                                     : !read_id_list(args.if_contains("imageIds")).empty() ||
                                           !read_id_list(args.if_contains("fileIds")).empty();
  if (attached) co_return std::unexpected(CoreError::invalid(kSteerTextOnlyText));

  if (chat->protocol == "claude-native") {
    co_return co_await redirect_turn(core, std::move(chat_id), std::move(*text), std::move(chat->queued));
  }
  if (chat->protocol == "codex") {
    if (!turn->channel) co_return std::unexpected(CoreError::invalid(kSteerCodexNotReadyText));
    if (turn->in_flight) co_return std::unexpected(CoreError::invalid(kSteerInFlightText));
    co_return co_await deliver_live_steering(core, std::move(chat_id), std::move(*text), std::move(turn->channel),
                                             std::move(chat->queued));
  }
  co_return std::unexpected(CoreError::invalid(kSteerUnsupportedText));
}

Task<Result<bool>> deliver_live_steering(std::shared_ptr<AppCore> core, std::string chat_id, std::string text,
                                         std::shared_ptr<SteeringHandle> channel, std::optional<QueuedPrompt> queued) {
  using namespace steering_local;
  // Test and set in one hold, so two requests cannot both pass.
  std::optional<Result<std::string>> claimed =
      with_run_state(*core, [&](RunState& run) -> std::optional<Result<std::string>> {
        auto found = run.running.find(chat_id);
        if (found == run.running.end()) return std::nullopt;
        if (found->second.steering_in_flight) return Result<std::string>(std::unexpected(CoreError::invalid(kSteerInFlightText)));
        found->second.steering_in_flight = true;
        return Result<std::string>(found->second.message_id.value_or(""));
      });
  if (!claimed) co_return std::unexpected(CoreError::invalid(kSteerTurnFinishedText));
  if (!*claimed) co_return std::unexpected(std::move(claimed->error()));
  const std::string answer_id = std::move(**claimed);

  Message steering;
  steering.id = common::text::new_uuid_v4();
  steering.role = "user";
  steering.content = text;
  steering.at = now_timestamp();
  steering.steering = true;
  steering.extra["steeringStatus"] = "sending";
  const std::string steering_id = steering.id;

  // A queued prompt's text is now its user message too: saves write it only
  // as the message from this hold on, until the delivery settles.
  std::optional<bj::value> stored =
      with_workspace_and_run(*core, [&](WorkspaceState& workspace, RunState& run) -> std::optional<bj::value> {
        Chat* chat = find_chat(workspace, chat_id);
        Message* answer = chat ? find_message(*chat, answer_id) : nullptr;
        if (!answer || !answer->flow) return std::nullopt;
        bj::object item{{"type", "steering"}, {"message", message_to_value(steering)}};
        answer->flow->push_back(std::move(item));
        chat->messages.push_back(steering);
        if (queued) run.steered_prompts.insert_or_assign(steering_id, SteeredPrompt{chat_id, queued->id});
        Message* kept = find_message(*chat, steering_id);
        return kept ? bj::value(message_to_value(*kept)) : bj::value(nullptr);
      });
  if (!stored) {
    clear_claim(*core, chat_id);
    co_return std::unexpected(CoreError::invalid(kSteerNotReadyText));
  }
  emit_core_event(*core, bj::object{{"type", page_event("steering-pending")},
                                    {"chatId", chat_id},
                                    {"messageId", answer_id},
                                    {"message", std::move(*stored)}});

  UnsettledDelivery unsettled(
      core, Delivery{chat_id, answer_id, steering_id, queued ? std::optional(queued->id) : std::nullopt});
  Status steered = co_await channel->steer(text);
  std::optional<Chat> indexed = unsettled.settle(steered.has_value());
  // A drain that came while the delivery was under way (the turn ended
  // meanwhile) passed the prompt by: the queue goes on once the chat is free.
  if (core->work.drain) core->work.drain->spawn_queue_drain(core, chat_id);

  if (steered) {
    if (indexed) core->host->role<ChatIndexHost>().index_chat(std::move(*indexed));
    emit_core_event(*core, bj::object{{"type", page_event("steering-result")},
                                      {"chatId", chat_id},
                                      {"messageId", answer_id},
                                      {"steeringId", steering_id},
                                      {"queueId", queued ? bj::value(queued->id) : bj::value(nullptr)},
                                      {"accepted", true}});
    co_return true;
  }
  if (auto saved = co_await save_workspace(core); !saved) co_return std::unexpected(std::move(saved.error()));
  emit_core_event(*core, bj::object{{"type", page_event("steering-result")},
                                    {"chatId", chat_id},
                                    {"messageId", answer_id},
                                    {"steeringId", steering_id},
                                    {"accepted", false}});
  co_return std::unexpected(std::move(steered.error()));
}

}  // namespace brackmoor::core
