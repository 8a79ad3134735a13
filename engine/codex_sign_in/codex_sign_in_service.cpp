#include "engine/codex_sign_in/codex_sign_in_service.h"

#include "app-core/core/page_events.h"
#include "common/async/oneshot.h"
#include "common/async/race.h"
#include "common/async/task_set.h"
#include "common/json/json.h"
#include "common/text/ids.h"
#include "providers/codex/codex_sign_in_url.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>

#include <utility>

namespace brackmoor::engine::codex_sign_in_unit {

using common::CoreError;
using common::Status;
using common::async::CancellationToken;

/// One attempt's task: spawned once, aborted at most once, awaited by
/// whoever took its record. Dropping the handle cancels a task still
/// running; the task itself drops its handle, with its record, only as it ends.
class AttemptTask {
 public:
  AttemptTask(const boost::asio::any_io_executor& executor, Task<void> body) : tasks_(executor) {
    tasks_.spawn(std::move(body));
  }
  /// Cancels the task at its await point.
  void abort() { tasks_.cancel_all(); }
  /// Completes once the task has ended; consumes nothing, so it is safe to race.
  Task<void> ended() { return tasks_.wait_ready(); }
  /// ended() whose own cancellation ends it with false instead of throwing.
  Task<bool> ended_quietly() { return tasks_.wait_ready_quietly(); }

 private:
  common::async::TaskSet<void> tasks_;
};

namespace {

using ReplySender = common::async::OneShotSender<Status>;
/// Whoever takes the sender out first answers the waiting start.
using ReplySlot = std::shared_ptr<common::async::Guarded<std::optional<ReplySender>>>;

std::optional<ReplySender> take_sender(const ReplySlot& slot) {
  auto held = slot->lock();
  return std::exchange(*held, std::nullopt);
}

/// How the sign-in hands its link to the service: once, for one attempt.
class ServiceUrlReporter final : public providers::SignInUrlReporter {
 public:
  ServiceUrlReporter(std::string attempt_id, std::weak_ptr<CodexSignInService> service, CancellationToken cancel,
                     ReplySlot reply)
      : attempt_id_(std::move(attempt_id)), service_(std::move(service)), cancel_(std::move(cancel)),
        reply_(std::move(reply)) {}

  Task<void> await_codex_sign_in_url(std::string url) override {
    Status outcome = accept(std::move(url));
    // A refused link ends the waiting sign-in with "Sign-in cancelled.".
    if (!outcome) cancel_.cancel();
    if (auto sender = take_sender(reply_)) sender->send(std::move(outcome));
    co_return;
  }

 private:
  Status accept(std::string url) {
    auto service = service_.lock();
    if (!service) return std::unexpected(CoreError::invalid(std::string(providers::kSignInCancelledText)));
    if (!service->parts().unlocked()) return std::unexpected(CoreError::locked());
    if (!providers::is_allowed_sign_in_url(url)) {
      return std::unexpected(CoreError::invalid(std::string(providers::kCodexUnexpectedSignInUrlText)));
    }
    auto held = service->slot().lock();
    if (!*held || (*held)->attempt_id != attempt_id_) {
      return std::unexpected(CoreError::invalid(std::string(providers::kSignInCancelledText)));
    }
    (*held)->sign_in_url = std::move(url);
    return {};
  }

  std::string attempt_id_;
  std::weak_ptr<CodexSignInService> service_;
  CancellationToken cancel_;
  ReplySlot reply_;
};

/// What an attempt's task is given.
struct AttemptStart {
  providers::CodexServerOptions options;
  std::unique_ptr<providers::SignInUrlReporter> reporter;
  CancellationToken cancel;
  std::string attempt_id;
  std::weak_ptr<CodexSignInService> service;
  ReplySlot reply;
  CodexSignInRunner sign_in;
  std::function<bool()> unlocked;
  std::function<void(bj::value)> emit_event;
};

bj::value login_event(const std::expected<providers::CodexAccountSummary, providers::ProviderError>& outcome) {
  bj::object event;
  event["type"] = core::page_event("login");
  event["success"] = outcome.has_value();
  if (outcome) {
    event["error"] = nullptr;
  } else {
    event["error"] = outcome.error().message;
  }
  return event;
}

/// The body of an attempt's task.
Task<void> run_codex_sign_in_task(AttemptStart start) {
  auto outcome = co_await start.sign_in(std::move(start.reporter), kSignInCompletionWait, std::move(start.options),
                                        start.cancel);
  // The link never came: the waiting start hears why.
  if (auto sender = take_sender(start.reply)) {
    sender->send(std::unexpected(CoreError::service(outcome ? std::string(kNoSignInLinkText) : outcome.error().message)));
  }
  auto service = start.service.lock();
  if (!service) co_return;
  // Whether the end may be told is read as it ends, before the record goes:
  // whoever sees the attempt gone has seen this decided.
  const bool tell = start.unlocked();
  // A stop that took the record first owns the attempt's end: no event.
  auto record = take_codex_sign_in(*service, start.attempt_id);
  if (!record) co_return;
  record.reset();
  if (tell && !start.cancel.is_cancelled()) start.emit_event(login_event(outcome));
}

bj::value started_reply(const std::string& attempt_id) {
  bj::object reply;
  reply["started"] = true;
  reply["attemptId"] = attempt_id;
  return reply;
}

/// The start's refusal, after stopping its own attempt if it is still pending.
Task<Result<bj::value>> refuse_start(CodexSignInServicePtr service, std::optional<std::string> attempt_id,
                                     CoreError error) {
  if (attempt_id) {
    if (auto record = take_codex_sign_in(*service, *attempt_id)) co_await stop_codex_sign_in(*service, std::move(*record));
  } else if (auto record = take_codex_sign_in(*service, std::nullopt)) {
    co_await stop_codex_sign_in(*service, std::move(*record));
  }
  co_return std::unexpected(std::move(error));
}

Status ensure_startable(const CodexSignInService& service, const core::CancelHandle& scope) {
  if (auto live = core::ensure_not_cancelled(scope); !live) return live;
  if (!service.parts().unlocked()) return std::unexpected(CoreError::locked());
  return {};
}

/// Ends a taken attempt at once: its token fired and its task aborted, without waiting.
void drop_attempt(std::optional<PendingSignIn> record) {
  if (!record) return;
  record->cancel.cancel();
  if (record->task) record->task->abort();
}

/// A start abandoned at one of its waits (its request task cancelled under
/// it) has failed too: its attempt, when still pending, goes at once.
class AbandonedStartGuard {
 public:
  AbandonedStartGuard(CodexSignInService& service, std::string attempt_id)
      : service_(service), attempt_id_(std::move(attempt_id)) {}
  AbandonedStartGuard(const AbandonedStartGuard&) = delete;
  AbandonedStartGuard& operator=(const AbandonedStartGuard&) = delete;
  ~AbandonedStartGuard() {
    if (!armed_) return;
    // A slot lock broken by an earlier failure must not end the process from a destructor.
    try {
      drop_attempt(take_codex_sign_in(service_, attempt_id_));
    } catch (...) {
    }
  }
  /// The start answered with its attempt, which stays.
  void keep() { armed_ = false; }

 private:
  CodexSignInService& service_;
  std::string attempt_id_;
  bool armed_ = true;
};

/// The link's wait: the link, the caller's scope and 50 s, whichever first.
enum class LinkWait { Answered, Cancelled, TimedOut };

Task<LinkWait> wait_for_link(common::async::OneShotReceiver<Status>& reply, const core::CancelHandle& scope,
                             SignInClock& clock) {
  const std::size_t first = co_await common::async::first_ready(reply.wait_ready_quietly(), scope.wait_quietly(),
                                                                clock.sleep_quietly(kSignInStartWait));
  if (first == 0) co_return LinkWait::Answered;
  co_return first == 1 ? LinkWait::Cancelled : LinkWait::TimedOut;
}

}  // namespace

CodexSignInService::CodexSignInService(SignInServiceParts parts) : parts_(std::move(parts)) {
  if (!parts_.sign_in) parts_.sign_in = providers::codex_sign_in;
  if (!parts_.clock) parts_.clock = steady_sign_in_clock();
}

CodexSignInService::~CodexSignInService() {
  std::optional<PendingSignIn> record;
  if (auto held = slot_.lock_unless_poisoned()) record = std::exchange(**held, std::nullopt);
  drop_attempt(std::move(record));
}

CodexSignInServicePtr new_codex_sign_in_service(SignInServiceParts parts) {
  return std::make_shared<CodexSignInService>(std::move(parts));
}

providers::CodexServerOptions codex_options_for(const core::Provider& provider) {
  providers::CodexServerOptions options = providers::default_codex_server_options();
  if (!provider.command.empty()) options.executable = provider.command;
  if (auto home = common::json::string_member(provider.extra, "codexHome")) options.codex_home = std::string(*home);
  return options;
}

Task<Result<bj::value>> start_codex_sign_in(CodexSignInServicePtr service, core::Provider provider,
                                            core::CancelHandle scope) {
  auto permit = co_await core::run_until_cancelled(scope, service->operation_lock().acquire());
  if (!permit) co_return std::unexpected(std::move(permit.error()));
  if (auto startable = ensure_startable(*service, scope); !startable) co_return std::unexpected(startable.error());
  if (provider.protocol != "codex") co_return std::unexpected(CoreError::invalid(std::string(kChooseCodexConnectionText)));

  if (auto previous = take_codex_sign_in(*service, std::nullopt)) {
    co_await stop_codex_sign_in(*service, std::move(*previous));
  }
  if (auto startable = ensure_startable(*service, scope); !startable) co_return std::unexpected(startable.error());

  const std::string attempt_id = common::text::new_uuid_v4();
  CancellationToken cancel;
  *service->slot().lock() = PendingSignIn{.attempt_id = attempt_id,
                                          .sign_in_url = std::nullopt,
                                          .started_at = service->parts().clock->now(),
                                          .cancel = cancel,
                                          .task = nullptr};
  AbandonedStartGuard abandoned(*service, attempt_id);

  auto [sender, reply] = common::async::make_oneshot<Status>();
  auto reply_slot = std::make_shared<common::async::Guarded<std::optional<ReplySender>>>(std::move(sender));
  // Only the reporter and the task hold the sender: when both are gone
  // unanswered, the start hears that the attempt stopped.
  auto reporter = std::make_unique<ServiceUrlReporter>(attempt_id, service, cancel, reply_slot);
  AttemptStart start{.options = codex_options_for(provider),
                     .reporter = std::move(reporter),
                     .cancel = cancel,
                     .attempt_id = attempt_id,
                     .service = service,
                     .reply = std::move(reply_slot),
                     .sign_in = service->parts().sign_in,
                     .unlocked = service->parts().unlocked,
                     .emit_event = service->parts().emit_event};
  const auto executor = co_await boost::asio::this_coro::executor;
  auto task = std::make_shared<AttemptTask>(executor, run_codex_sign_in_task(std::move(start)));
  {
    auto held = service->slot().lock();
    if (*held && (*held)->attempt_id == attempt_id) {
      (*held)->task = task;
    } else {
      task->abort();
    }
  }

  switch (co_await wait_for_link(reply, scope, *service->parts().clock)) {
    case LinkWait::Cancelled:
      co_return co_await refuse_start(service, attempt_id, core::cancelled_error(scope));
    case LinkWait::TimedOut:
      co_return co_await refuse_start(service, attempt_id, CoreError::invalid(std::string(kSignInNotStartedText)));
    case LinkWait::Answered:
      break;
  }
  std::optional<Status> answer = reply.try_receive();
  if (!answer) {
    co_return co_await refuse_start(service, attempt_id, CoreError::invalid(std::string(kSignInStoppedEarlyText)));
  }
  if (!*answer) co_return co_await refuse_start(service, attempt_id, std::move(answer->error()));
  if (core::is_cancelled(scope)) co_return co_await refuse_start(service, attempt_id, core::cancelled_error(scope));
  // Locked meanwhile: nothing of the attempt may stay behind the lock.
  if (!service->parts().unlocked()) co_return co_await refuse_start(service, std::nullopt, CoreError::locked());
  abandoned.keep();
  co_return started_reply(attempt_id);
}

Result<std::string> codex_sign_in_link(CodexSignInService& service, std::string_view attempt_id) {
  if (!service.parts().unlocked()) return std::unexpected(CoreError::locked());
  const auto now = service.parts().clock->now();
  auto held = service.slot().lock();
  const std::optional<PendingSignIn>& record = *held;
  if (record && record->attempt_id == attempt_id &&
      std::chrono::floor<std::chrono::seconds>(now - record->started_at) < kSignInLinkLifetime) {
    if (!record->sign_in_url) return std::unexpected(CoreError::invalid(std::string(kLinkNotReadyText)));
    return *record->sign_in_url;
  }
  return std::unexpected(CoreError::invalid(std::string(kLinkExpiredText)));
}

std::optional<PendingSignIn> take_codex_sign_in(CodexSignInService& service,
                                                std::optional<std::string_view> attempt_id) {
  auto held = service.slot().lock();
  if (!*held || (attempt_id && (*held)->attempt_id != *attempt_id)) return std::nullopt;
  return std::exchange(*held, std::nullopt);
}

Task<void> stop_codex_sign_in(CodexSignInService& service, PendingSignIn record) {
  record.cancel.cancel();
  if (!record.task) co_return;
  std::shared_ptr<SignInClock> clock = service.parts().clock;
  const std::size_t first =
      co_await common::async::first_ready(record.task->ended_quietly(), clock->sleep_quietly(kSignInStopWait));
  if (first != 0) {
    record.task->abort();
    co_await record.task->ended();
  }
}

Task<void> stop_pending_codex_sign_in(CodexSignInServicePtr service) {
  if (auto record = take_codex_sign_in(*service, std::nullopt)) co_await stop_codex_sign_in(*service, std::move(*record));
}

}  // namespace brackmoor::engine::codex_sign_in_unit
