// Shared pieces of the sign-in tests: a clock moved by hand, a scripted
// Codex side of the attempts, and the window events the service sends.
#pragma once

#include "common/async/notifier.h"
#include "engine/codex_sign_in/codex_sign_in_service.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <set>
#include <memory>
#include <mutex>
#include <vector>

namespace brackmoor::engine::codex_sign_in_unit::testing {

/// A link the service accepts.
inline constexpr std::string_view kSignInUrl = "https://auth.openai.com/oauth/authorize?client_id=app";

using SignInOutcome = std::expected<providers::CodexAccountSummary, providers::ProviderError>;

/// A clock that moves only when the test moves it; its sleepers wake once
/// their time has come.
class ManualClock final : public SignInClock {
 public:
  std::chrono::steady_clock::time_point now() const override;
  Task<bool> sleep_quietly(std::chrono::steady_clock::duration duration) override;

  /// Moves the time on and wakes the sleepers whose time has come.
  void advance(std::chrono::steady_clock::duration step);
  /// Blocks (at most the tests' bound) until a sleep of `duration` is
  /// pending; false when none came.
  bool wait_for_sleep(std::chrono::steady_clock::duration duration) const;

 private:
  mutable std::mutex mutex_;  // guards elapsed_ and sleeping_
  mutable std::condition_variable changed_;
  std::chrono::steady_clock::duration elapsed_{};
  std::multiset<std::chrono::steady_clock::duration> sleeping_;
  common::async::Notifier moved_;
};

/// One attempt as the scripted Codex side saw it.
struct ScriptedCall {
  providers::CodexServerOptions options;
  common::async::CancellationToken cancel;
  std::unique_ptr<providers::SignInUrlReporter> reporter;
  /// Set once the call has ended, and whether it was aborted at its await point.
  std::atomic<bool> ended{false};
  std::atomic<bool> aborted{false};
};

/// The Codex side of the attempts, one plan per attempt in order. Its
/// runner shares its state, so an attempt that outlives it still ends well.
class ScriptedSignIn {
 public:
  using Plan = std::function<Task<SignInOutcome>(ScriptedCall& call)>;

  /// The plan of the next attempt.
  void plan(Plan plan);
  /// The runner to build the service with.
  CodexSignInRunner runner();
  /// The calls so far, oldest first.
  std::size_t calls() const;
  std::shared_ptr<ScriptedCall> call(std::size_t index) const;
  /// Blocks (bounded) until call `index` has ended; false when it did not.
  bool wait_ended(std::size_t index) const;
  /// Blocks (bounded) until every call so far has ended.
  bool wait_all_ended() const;

 private:
  struct State {
    std::mutex mutex;  // guards plans, next_plan and calls
    std::condition_variable changed;
    std::vector<Plan> plans;
    std::size_t next_plan = 0;
    std::vector<std::shared_ptr<ScriptedCall>> calls;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// Plans.
/// Hands over `url`, then waits for `go` and ends with `outcome`.
ScriptedSignIn::Plan report_then(std::string url, common::async::Notifier go, SignInOutcome outcome);
/// Hands over `url`, then ends "Sign-in cancelled." once its token fires.
ScriptedSignIn::Plan report_until_cancelled(std::string url);
/// Waits for `go`, hands over `url`, then ends "Sign-in cancelled." once its token fires.
ScriptedSignIn::Plan report_after(common::async::Notifier go, std::string url);
/// Hands over `url`, then waits without ever looking at its token.
ScriptedSignIn::Plan report_and_ignore_the_token(std::string url);
/// Ends at once with `outcome`, no link handed over.
ScriptedSignIn::Plan end_without_link(SignInOutcome outcome);
/// Ends "Sign-in cancelled." once its token fires, no link handed over.
ScriptedSignIn::Plan never_report();

/// The window events the service sent.
class RecordedEvents {
 public:
  std::function<void(bj::value)> sink() const;
  std::vector<bj::value> events() const;

 private:
  struct Log {
    std::mutex mutex;  // guards events
    std::vector<bj::value> events;
  };
  std::shared_ptr<Log> log_ = std::make_shared<Log>();
};

/// A successful sign-in's outcome.
SignInOutcome signed_in();
/// A failed one with `kind` and `message`.
SignInOutcome sign_in_failed(std::uint8_t kind, std::string message);

}  // namespace brackmoor::engine::codex_sign_in_unit::testing
