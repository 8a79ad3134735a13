/*
 * Lists the questions waiting for the user and takes the answer or dismissal of one. An answer
 * claims the question's id, is checked against the request that was shown, is written into the
 * chat and saved, and only then goes to the waiting work. The pending entries live in the run
 * state and the claimed ids in `answering_`, each reached under its own lock. A refused answer
 * leaves the entry pending, so the user can try again.
 */
#include "app-core/questions/native_question_commands.h"

#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/events.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/page_events.h"
#include "app-core/core/saving.h"
#include "app-core/message_flow/message_flow.h"
#include "app-core/questions/question_set.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <utility>

namespace brackmoor::core {

namespace {

std::string answer_command_text(const bj::object& args, std::string_view key) {
  const bj::value* value = args.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

/// The "Questions answered" activity: each question and its answer, the
/// answers parted by a blank line.
bj::object questions_answered_activity(const bj::object& answers) {
  // For {"A?": "x", "B?": 3} the detail is "A?\nx\n\nB?\n": an answer that is not a string leaves
  // its line empty.
  std::string detail;
  for (const auto& [question, answer] : answers) {
    if (!detail.empty()) detail += "\n\n";
    detail += question;
    detail += '\n';
    if (const bj::string* text = answer.if_string()) detail += *text;
  }
  bj::object activity;
  activity["type"] = page_event("activity");
  activity["title"] = kQuestionsAnsweredTitle;
  activity["detail"] = std::move(detail);
  activity["status"] = "completed";
  return activity;
}

/// Records the answers in the chat's last assistant message, under the core
/// lock; the activity event to send, or none when there is no such message.
std::optional<bj::object> record_question_answers(WorkspaceState& workspace, std::string_view chat_id,
                                                  const bj::object& answers) {
  Chat* chat = find_chat(workspace, chat_id);
  if (!chat) return std::nullopt;
  // Walks from the newest message back, so later messages of other roles are passed over.
  for (auto message = chat->messages.rbegin(); message != chat->messages.rend(); ++message) {
    if (message->role != "assistant") continue;
    bj::value* recorded = message->extra.if_contains("questionAnswers");
    if (!recorded) recorded = &(message->extra["questionAnswers"] = bj::array());
    // A member of another kind, edited by hand, is left as it is.
    if (bj::array* list = recorded->if_array()) list->emplace_back(answers);
    bj::object activity = questions_answered_activity(answers);
    if (!message->activities) message->activities.emplace();
    message->activities->emplace_back(activity);
    build_message_flow(*message, activity);
    // The ids are added after the activity was stored in the message, so only the returned event
    // carries them.
    activity["chatId"] = chat_id;
    activity["messageId"] = message->id;
    return activity;
  }
  return std::nullopt;
}

/// Removes the entry and hands the answer (or none) to the waiting work; a
/// waiter that has gone away is ignored.
void deliver_question_answer(AppCore& core, const std::string& id, std::optional<bj::object> answer) {
  // The entry is moved out under the lock but its sender is used after the lock is released.
  // Taking it out also means a second delivery for the same id finds nothing to send to.
  std::optional<PendingQuestion> pending = with_run_state(core, [&](RunState& run) {
    std::optional<PendingQuestion> taken;
    if (auto found = run.questions.find(id); found != run.questions.end()) {
      taken.emplace(std::move(found->second));
      run.questions.erase(found);
    }
    return taken;
  });
  if (pending) pending->answer.send(std::move(answer));
}

/// Releases a claimed id when the answer ends, whichever way.
class AnswerClaim {
 public:
  // Construct this only after `claim` returned true, since the destructor erases the id
  // unconditionally. The set is held by reference and must outlive this object, including while
  // answer_question is suspended in the save.
  AnswerClaim(common::async::Guarded<std::set<std::string>>& answering, std::string id)
      : answering_(answering), id_(std::move(id)) {}
  // A copy would release the id while the original was still working on the answer.
  AnswerClaim(const AnswerClaim&) = delete;
  AnswerClaim& operator=(const AnswerClaim&) = delete;
  ~AnswerClaim() { answering_.lock()->erase(id_); }

 private:
  common::async::Guarded<std::set<std::string>>& answering_;
  std::string id_;
};

}  // namespace

// True only for the caller that inserted the id; a concurrent answer to the same question gets
// false at once and does not wait.
bool NativeQuestionCommands::claim(const std::string& id) { return answering_.lock()->insert(id).second; }

CoreCommandTask NativeQuestionCommands::pending_questions(std::shared_ptr<AppCore> core, bj::object) {
  bj::array requests = with_run_state(*core, [](RunState& run) {
    bj::array copied;
    for (const auto& [id, pending] : run.questions) copied.push_back(pending.request);
    return copied;
  });
  co_return bj::value(std::move(requests));
}

CoreCommandTask NativeQuestionCommands::answer_question(std::shared_ptr<AppCore> core, bj::object args) {
  const std::string id = answer_command_text(args, "id");
  // Copies the request and leaves the entry in place, so the checks below run without the run
  // state lock.
  std::optional<bj::value> request = with_run_state(*core, [&](RunState& run) -> std::optional<bj::value> {
    auto found = run.questions.find(id);
    if (found == run.questions.end()) return std::nullopt;
    return found->second.request;
  });
  // The order matters: an unknown id stops before `claim`, so nothing is claimed that no
  // AnswerClaim would release. An id already being answered gets the same refusal.
  if (!request || !claim(id)) co_return std::unexpected(CoreError::invalid(kQuestionNotWaitingText));
  AnswerClaim claimed(answering_, id);

  const bj::value* cancel = args.if_contains("cancel");
  // Only a boolean true dismisses; 1 or "true" goes on to the answer check. A dismissal reaches
  // the waiting work as no answer and records nothing in the chat.
  if (cancel && cancel->is_bool() && cancel->get_bool()) {
    deliver_question_answer(*core, id, std::nullopt);
    co_return bj::value(true);
  }

  const bj::object* shown = request->if_object();
  const bj::value* listed = shown ? shown->if_contains("questions") : nullptr;
  const bj::array questions = listed && listed->is_array() ? listed->get_array() : bj::array();
  const bj::value* given = args.if_contains("answers");
  auto answers = check_question_answers(questions, given ? *given : bj::value());
  if (!answers) co_return std::unexpected(std::move(answers.error()));

  const bj::value* chat = shown ? shown->if_contains("chatId") : nullptr;
  const std::string chat_id = chat && chat->is_string() ? std::string(chat->get_string()) : std::string();
  // Without a matching chat or an assistant message in it there is no event and no save, yet the
  // answers are still delivered.
  std::optional<bj::object> activity = with_workspace(
      *core, [&](WorkspaceState& workspace) { return record_question_answers(workspace, chat_id, *answers); });
  if (activity) {
    emit_core_event(*core, std::move(*activity));
    auto saved = co_await save_workspace(core);
    if (!saved) co_return std::unexpected(std::move(saved.error()));
  }
  // Comes last so that, when the answers were recorded, the waiting work resumes only after the
  // save succeeded. The answers can be moved here because the chat took its own copy.
  deliver_question_answer(*core, id, std::move(*answers));
  co_return bj::value(true);
}

}  // namespace brackmoor::core
