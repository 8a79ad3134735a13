#include "engine/codex_sign_in/tests/support/sign_in_test_support.h"

#include "common/async/tests/support/async_test_support.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

namespace brackmoor::engine::codex_sign_in_unit::testing {

using common::async::testing::kWaitBound;
using providers::ProviderError;

std::chrono::steady_clock::time_point ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::time_point{} + std::chrono::hours(1) + elapsed_;
}

Task<bool> ManualClock::sleep_quietly(std::chrono::steady_clock::duration duration) {
  const auto deadline = now() + duration;
  {
    std::lock_guard lock(mutex_);
    sleeping_.insert(duration);
  }
  changed_.notify_all();
  struct Leave {
    ManualClock& clock;
    std::chrono::steady_clock::duration duration;
    ~Leave() {
      std::lock_guard lock(clock.mutex_);
      clock.sleeping_.erase(clock.sleeping_.find(duration));
    }
  } leave{*this, duration};
  try {
    for (;;) {
      const std::uint64_t seen = moved_.generation();
      if (now() >= deadline) co_return true;
      co_await moved_.wait_since(seen);
    }
  } catch (const boost::system::system_error& failure) {
    if (failure.code() != boost::asio::error::operation_aborted) throw;
  }
  co_return false;
}

void ManualClock::advance(std::chrono::steady_clock::duration step) {
  {
    std::lock_guard lock(mutex_);
    elapsed_ += step;
  }
  moved_.notify_all();
}

bool ManualClock::wait_for_sleep(std::chrono::steady_clock::duration duration) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, kWaitBound, [&] { return sleeping_.contains(duration); });
}

void ScriptedSignIn::plan(Plan plan) {
  std::lock_guard lock(state_->mutex);
  state_->plans.push_back(std::move(plan));
}

namespace {

/// Runs the plan and marks the call ended however it leaves.
Task<SignInOutcome> run_plan(std::shared_ptr<ScriptedCall> call, ScriptedSignIn::Plan plan,
                             std::function<void()> ended) {
  struct Mark {
    std::shared_ptr<ScriptedCall> call;
    std::function<void()> ended;
    ~Mark() {
      // As the real sign-in, whatever it did with the reporter is over.
      call->reporter.reset();
      call->ended = true;
      ended();
    }
  } mark{call, std::move(ended)};
  try {
    co_return co_await plan(*call);
  } catch (const boost::system::system_error& failure) {
    if (failure.code() == boost::asio::error::operation_aborted) call->aborted = true;
    throw;
  }
}

ProviderError cancelled_sign_in() {
  return providers::new_provider_error(providers::kProviderErrorCancelled, std::string(providers::kSignInCancelledText));
}

}  // namespace

CodexSignInRunner ScriptedSignIn::runner() {
  return [state = state_](std::unique_ptr<providers::SignInUrlReporter> reporter, std::chrono::steady_clock::duration,
                          providers::CodexServerOptions options, common::async::CancellationToken cancel) {
    auto call = std::make_shared<ScriptedCall>();
    call->options = std::move(options);
    call->cancel = std::move(cancel);
    call->reporter = std::move(reporter);
    Plan plan;
    {
      std::lock_guard lock(state->mutex);
      plan = state->next_plan < state->plans.size() ? state->plans[state->next_plan++] : never_report();
      state->calls.push_back(call);
    }
    state->changed.notify_all();
    return run_plan(std::move(call), std::move(plan), [state] {
      // Under the lock, so that a waiter cannot miss the mark between its check and its wait.
      std::lock_guard lock(state->mutex);
      state->changed.notify_all();
    });
  };
}

std::size_t ScriptedSignIn::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls.size();
}

std::shared_ptr<ScriptedCall> ScriptedSignIn::call(std::size_t index) const {
  std::lock_guard lock(state_->mutex);
  return index < state_->calls.size() ? state_->calls[index] : nullptr;
}

bool ScriptedSignIn::wait_ended(std::size_t index) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, kWaitBound,
                                  [&] { return index < state_->calls.size() && state_->calls[index]->ended; });
}

bool ScriptedSignIn::wait_all_ended() const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, kWaitBound, [&] {
    for (const auto& call : state_->calls) {
      if (!call->ended) return false;
    }
    return true;
  });
}

ScriptedSignIn::Plan report_then(std::string url, common::async::Notifier go, SignInOutcome outcome) {
  return [url = std::move(url), go, outcome = std::move(outcome)](ScriptedCall& call) mutable -> Task<SignInOutcome> {
    co_await call.reporter->await_codex_sign_in_url(url);
    co_await go.wait();
    co_return outcome;
  };
}

ScriptedSignIn::Plan report_until_cancelled(std::string url) {
  return [url = std::move(url)](ScriptedCall& call) -> Task<SignInOutcome> {
    co_await call.reporter->await_codex_sign_in_url(url);
    co_await call.cancel.wait();
    co_return std::unexpected(cancelled_sign_in());
  };
}

ScriptedSignIn::Plan report_after(common::async::Notifier go, std::string url) {
  return [url = std::move(url), go](ScriptedCall& call) mutable -> Task<SignInOutcome> {
    co_await go.wait();
    co_await call.reporter->await_codex_sign_in_url(url);
    co_await call.cancel.wait();
    co_return std::unexpected(cancelled_sign_in());
  };
}

ScriptedSignIn::Plan report_and_ignore_the_token(std::string url) {
  return [url = std::move(url)](ScriptedCall& call) -> Task<SignInOutcome> {
    co_await call.reporter->await_codex_sign_in_url(url);
    common::async::Notifier never;
    co_await never.wait();
    co_return signed_in();
  };
}

ScriptedSignIn::Plan end_without_link(SignInOutcome outcome) {
  return [outcome = std::move(outcome)](ScriptedCall&) -> Task<SignInOutcome> { co_return outcome; };
}

ScriptedSignIn::Plan never_report() {
  return [](ScriptedCall& call) -> Task<SignInOutcome> {
    co_await call.cancel.wait();
    co_return std::unexpected(cancelled_sign_in());
  };
}

std::function<void(bj::value)> RecordedEvents::sink() const {
  return [log = log_](bj::value event) {
    std::lock_guard lock(log->mutex);
    log->events.push_back(std::move(event));
  };
}

std::vector<bj::value> RecordedEvents::events() const {
  std::lock_guard lock(log_->mutex);
  return log_->events;
}

SignInOutcome signed_in() { return providers::CodexAccountSummary{}; }

SignInOutcome sign_in_failed(std::uint8_t kind, std::string message) {
  return std::unexpected(providers::new_provider_error(kind, std::move(message)));
}

}  // namespace brackmoor::engine::codex_sign_in_unit::testing
