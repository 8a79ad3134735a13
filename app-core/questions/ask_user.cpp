#include "app-core/questions/ask_user.h"

#include "app-core/core/action_host.h"
#include "app-core/core/app_core.h"
#include "app-core/core/chat_context.h"
#include "app-core/core/events.h"
#include "app-core/core/host_actions.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/page_events.h"
#include "app-core/questions/question_set.h"
#include "common/async/oneshot.h"
#include "common/async/run_until_cancelled.h"
#include "common/text/ids.h"
#include "common/text/text.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <random>

namespace brackmoor::core {

namespace {

/// The names a question request shows, read under the core lock.
struct QuestionRequestNames {
  std::string title;
  std::string project_name;
  std::string chat_name;
};

QuestionRequestNames question_request_names(const WorkspaceState& workspace, std::string_view chat_id,
                                            std::string_view title) {
  QuestionRequestNames names{.title = std::string(title),
                             .project_name = kUnknownProjectName,
                             .chat_name = kUnknownChatName};
  if (names.title.empty()) {
    std::string_view assistant = common::text::trim(workspace.assistant.name);
    names.title = std::string(assistant.empty() ? std::string_view(kDefaultAssistantName) : assistant);
    names.title += kNeedsInputSuffix;
  }
  if (const Chat* chat = find_chat(workspace, chat_id)) {
    names.chat_name = chat->title;
    if (const Project* project = find_project(workspace, chat->project_id)) names.project_name = project->name;
  }
  return names;
}

/// Removes the ask's pending entry, if it is still there, and tells the
/// window the question closed; once, on every way out of the wait, an
/// abandoned ask included, so no entry outlives the work that waited on it.
class QuestionWaitCloser {
 public:
  QuestionWaitCloser(std::shared_ptr<AppCore> core, std::string id, std::string chat_id)
      : core_(std::move(core)), id_(std::move(id)), chat_id_(std::move(chat_id)) {}
  QuestionWaitCloser(const QuestionWaitCloser&) = delete;
  QuestionWaitCloser& operator=(const QuestionWaitCloser&) = delete;
  ~QuestionWaitCloser() {
    try {
      close();
    } catch (...) {
      // A broken run lock already marks the core unhealthy; an abandoned
      // wait has no one left to tell.
    }
  }

  void close() {
    if (std::exchange(closed_, true)) return;
    // The removed sender is dropped after the lock is released.
    std::optional<PendingQuestion> removed = with_run_state(*core_, [&](RunState& run) {
      std::optional<PendingQuestion> taken;
      if (auto found = run.questions.find(id_); found != run.questions.end()) {
        taken.emplace(std::move(found->second));
        run.questions.erase(found);
      }
      return taken;
    });
    removed.reset();
    bj::object event;
    event["type"] = page_event("native-question-closed");
    event["id"] = id_;
    event["chatId"] = chat_id_;
    emit_core_event(*core_, std::move(event));
  }

 private:
  std::shared_ptr<AppCore> core_;
  std::string id_;
  std::string chat_id_;
  bool closed_ = false;
};

/// When an answer and a cancellation are both there, either may decide.
bool answer_polled_first() {
  thread_local std::minstd_rand engine{std::random_device{}()};
  return std::bernoulli_distribution(0.5)(engine);
}

}  // namespace

Task<Result<std::optional<bj::object>>> ask_user_questions(std::shared_ptr<AppCore> core, std::string chat_id,
                                                            std::string title, std::string details,
                                                            bj::object request, CancelHandle cancel,
                                                            bool allow_custom) {
  if (auto unlocked = ensure_core_unlocked(*core); !unlocked) co_return std::unexpected(std::move(unlocked.error()));
  if (is_cancelled(cancel)) co_return std::unexpected(cancelled_error(cancel));
  auto questions = normalize_question_set(request);
  if (!questions) co_return std::unexpected(std::move(questions.error()));

  co_await hide_shared_browser(core->host->role<ActionHost>());

  QuestionRequestNames names = read_workspace(
      *core, [&](const WorkspaceState& workspace) { return question_request_names(workspace, chat_id, title); });
  const std::string id = common::text::new_uuid_v4();
  bj::object shown;
  shown["id"] = id;
  shown["chatId"] = chat_id;
  shown["title"] = std::move(names.title);
  shown["details"] = common::text::truncate_scalars(details, kQuestionDetailsCharacters);
  shown["allowCustom"] = allow_custom;
  shown["projectName"] = std::move(names.project_name);
  shown["chatName"] = std::move(names.chat_name);
  shown["questions"] = std::move(*questions);

  auto channel = common::async::make_oneshot<std::optional<bj::object>>();
  common::async::OneShotReceiver<std::optional<bj::object>>& receiver = channel.second;
  // A replaced entry's sender is dropped after the lock is released.
  std::optional<PendingQuestion> replaced = with_run_state(*core, [&](RunState& run) {
    std::optional<PendingQuestion> old;
    PendingQuestion pending{.request = shown, .answer = std::move(channel.first)};
    auto [slot, inserted] = run.questions.try_emplace(id, std::move(pending));
    if (!inserted) old.emplace(std::exchange(slot->second, std::move(pending)));
    return old;
  });
  replaced.reset();
  QuestionWaitCloser closer(core, id, chat_id);

  bj::object event;
  event["type"] = page_event("native-question");
  event["request"] = std::move(shown);
  emit_core_event(*core, std::move(event));

  // Only the readiness waits race; the answer is taken afterwards, so a
  // race lost by a delivered answer never drops it unseen.
  (void)co_await common::async::run_until_cancelled(cancel, receiver.wait_ready());
  std::optional<bj::object> answer;
  if (answer_polled_first() || !is_cancelled(cancel)) {
    if (auto delivered = receiver.try_receive()) answer = std::move(*delivered);
  }
  closer.close();
  co_return answer;
}

}  // namespace brackmoor::core
