// The engine's one Codex sign-in service: at most one attempt at a time, each
// in a task of its own around the Codex sign-in. A start answers with the
// attempt's id once the program produced a link this service accepts; the
// link is handed out for 600 seconds; the attempt's end is told to the
// window as a "login" event unless it was replaced, stopped or cancelled, or
// the app is locked.
#pragma once

#include "app-core/cancel/cancel.h"
#include "app-core/records/provider.h"
#include "common/async/guarded.h"
#include "common/async/semaphore.h"
#include "common/errors/core_error.h"
#include "engine/codex_sign_in/sign_in_clock.h"
#include "providers/codex/codex_options.h"
#include "providers/codex/codex_sign_in.h"

#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::engine::codex_sign_in_unit {

namespace bj = boost::json;
using common::Result;
using common::async::Task;

inline constexpr std::string_view kChooseCodexConnectionText = "Choose the Codex connection to sign in.";
inline constexpr std::string_view kSignInNotStartedText = "Codex sign-in did not start in time.";
inline constexpr std::string_view kSignInStoppedEarlyText = "Codex sign-in stopped before returning a link.";
inline constexpr std::string_view kNoSignInLinkText = "Codex returned no sign-in link.";
inline constexpr std::string_view kLinkNotReadyText = "The sign-in link is not ready yet.";
inline constexpr std::string_view kLinkExpiredText = "This sign-in link expired. Start sign-in again.";

/// How long a start waits for the attempt's link.
inline constexpr std::chrono::seconds kSignInStartWait{50};
/// How long a link is handed out after its attempt started.
inline constexpr std::chrono::seconds kSignInLinkLifetime{600};
/// How long the program has to finish the login once the link is out.
inline constexpr std::chrono::seconds kSignInCompletionWait{600};
/// How long a stop waits for the attempt's task before it aborts it.
inline constexpr std::chrono::seconds kSignInStopWait{3};

/// The Codex side of one attempt (providers::codex_sign_in in the engine).
using CodexSignInRunner = std::function<Task<std::expected<providers::CodexAccountSummary, providers::ProviderError>>(
    std::unique_ptr<providers::SignInUrlReporter> reporter, std::chrono::steady_clock::duration completion_timeout,
    providers::CodexServerOptions options, common::async::CancellationToken cancel)>;

/// What the service is built from.
struct SignInServiceParts {
  /// True while the app lock is not engaged.
  std::function<bool()> unlocked;
  /// Hands a window event to the application's event emitter.
  std::function<void(bj::value event)> emit_event;
  /// The Codex side of an attempt; empty: providers::codex_sign_in.
  CodexSignInRunner sign_in;
  /// The time; empty: the steady clock.
  std::shared_ptr<SignInClock> clock;
};

/// The running task of one attempt.
class AttemptTask;

/// The one attempt the service holds.
struct PendingSignIn {
  /// A random version-4 UUID in lower-case text.
  std::string attempt_id;
  /// The accepted link; none until the sign-in reported it.
  std::optional<std::string> sign_in_url;
  /// When the start stored the record; the link's age counts from here.
  std::chrono::steady_clock::time_point started_at;
  /// Fired to stop the attempt; the task and the sign-in hold clones.
  common::async::CancellationToken cancel;
  /// The attempt's task, attached once it was spawned.
  std::shared_ptr<AttemptTask> task;
};

class CodexSignInService {
 public:
  explicit CodexSignInService(SignInServiceParts parts);
  CodexSignInService(const CodexSignInService&) = delete;
  CodexSignInService& operator=(const CodexSignInService&) = delete;
  /// The service's teardown: a pending attempt is cancelled and its task
  /// aborted without waiting; no event follows.
  ~CodexSignInService();

  /// What the service was built from, the defaults filled in.
  const SignInServiceParts& parts() const { return parts_; }
  /// The slot of the one attempt; held only for short reads and writes.
  common::async::Guarded<std::optional<PendingSignIn>>& slot() { return slot_; }
  /// Serializes the starts.
  common::async::Semaphore& operation_lock() { return operation_lock_; }

 private:
  SignInServiceParts parts_;
  common::async::Guarded<std::optional<PendingSignIn>> slot_;
  common::async::Semaphore operation_lock_{1};
};

using CodexSignInServicePtr = std::shared_ptr<CodexSignInService>;

/// The service with no attempt.
CodexSignInServicePtr new_codex_sign_in_service(SignInServiceParts parts);

/// Starts an attempt for `provider`, replacing the pending one, and answers
/// {"started": true, "attemptId"} once its link was accepted. Refuses with
/// Cancelled (the scope's reason), Locked, Invalid kChooseCodexConnectionText,
/// Invalid kSignInNotStartedText after 50 s, Invalid kSignInStoppedEarlyText,
/// or the attempt's own refusal; every refused start stops its own attempt.
Task<Result<bj::value>> start_codex_sign_in(CodexSignInServicePtr service, core::Provider provider,
                                            core::CancelHandle scope);

/// The pending attempt's link while it is younger than 600 whole seconds:
/// Locked while locked, Invalid kLinkNotReadyText before the link came,
/// Invalid kLinkExpiredText for any other id or age. Changes nothing.
Result<std::string> codex_sign_in_link(CodexSignInService& service, std::string_view attempt_id);

/// Removes the pending attempt when no id is given or the id is its own.
std::optional<PendingSignIn> take_codex_sign_in(CodexSignInService& service,
                                                std::optional<std::string_view> attempt_id);

/// Stops a taken attempt: its token fired, its task given 3 s to end and
/// then aborted and awaited.
Task<void> stop_codex_sign_in(CodexSignInService& service, PendingSignIn record);

/// Takes the pending attempt, if any, and stops it (the host's shutdown and
/// the app lock).
Task<void> stop_pending_codex_sign_in(CodexSignInServicePtr service);

/// The Codex server options of `provider`: the defaults with its "command"
/// as the program when not empty and its "codexHome" text as the home.
providers::CodexServerOptions codex_options_for(const core::Provider& provider);

}  // namespace brackmoor::engine::codex_sign_in_unit
