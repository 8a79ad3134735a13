/*
 * Repeats a failed Claude Code attempt while its error is retryable, a delay is left and the round
 * is not cancelled. Usage of failed attempts gathers in one list, which is handed over on each way
 * out: success, final failure or cancellation during a wait.
 */
#include "engine/native_providers/claude_retry.h"

#include "common/async/race.h"
#include "common/async/timeouts.h"

#include <utility>

namespace brackmoor::engine::native_providers_unit {

namespace claude_retry_local {

/// A delay in seconds in its shortest decimal form: "3", "10", "0.5".
std::string seconds_text(std::chrono::milliseconds delay) {
  const auto ms = delay.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 == 0) return text;
  // Adding 1000 keeps the leading zeros: 50 ms gives "1050", then "050", and without its closing
  // zero "05", so the result is "0.05".
  std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return text + "." + fraction;
}

}  // namespace claude_retry_local

std::vector<std::chrono::milliseconds> default_claude_retry_delays() {
  return {std::chrono::seconds(3), std::chrono::seconds(10)};
}

// With status 503, a delay of 3000 ms, attempt 1 and 2 retries the line starts "503 · Retrying in
// 3 seconds (1/2)".
std::string claude_retry_detail(std::optional<std::uint16_t> http_status, std::chrono::milliseconds delay,
                                std::size_t attempt, std::size_t retries) {
  std::string status = http_status ? std::to_string(*http_status) : std::string("Server error");
  return status + " \u00b7 Retrying in " + claude_retry_local::seconds_text(delay) + " seconds (" +
         std::to_string(attempt) + "/" + std::to_string(retries) + "). No tools ran in the failed attempt.";
}

common::async::Task<providers::NativeDriverOutcome> run_claude_with_retries(
    ClaudeDriver& driver, const ClaudeTurnInput& setup, std::shared_ptr<providers::NativeHost> host,
    const std::vector<std::chrono::milliseconds>& delays) {
  std::size_t attempts_granted = 0;
  std::vector<providers::NativeUsageRecord> kept;
  for (;;) {
    providers::NativeDriverOutcome outcome = co_await driver.run(setup, host);
    if (outcome) {
      outcome->earlier_usage = std::move(kept);
      co_return outcome;
    }
    providers::ProviderError& failure = outcome.error();
    // With two delays the third failure is final, and an empty list allows a single run.
    if (setup.cancel.is_cancelled() || !failure.retryable || attempts_granted >= delays.size()) {
      failure.earlier_usage = std::move(kept);
      co_return outcome;
    }
    const std::chrono::milliseconds delay = delays[attempts_granted];
    ++attempts_granted;
    providers::emit_native_event(
        *host, providers::native_event::Activity{
                   .title = kClaudeRetryTitle,
                   .detail = claude_retry_detail(failure.http_status, delay, attempts_granted, delays.size()),
                   .status = "running",
                   .call_id = std::nullopt});
    // Moved out only when another attempt may follow; a final failure keeps its own usage in its
    // error, so nothing is reported twice.
    if (failure.usage) kept.push_back(std::move(*failure.usage));
    const std::size_t first = co_await common::async::first_ready(common::async::sleep_for_quietly(delay),
                                                                  setup.cancel.wait_quietly());
    // Index 0 is the sleep, so any other index means the cancellation came first. The caller then
    // gets a cancelled error in place of the last failure.
    if (first != 0) {
      providers::ProviderError cancelled =
          providers::new_provider_error(providers::kProviderErrorCancelled, kClaudeRetryCancelledText);
      cancelled.earlier_usage = std::move(kept);
      co_return std::unexpected(std::move(cancelled));
    }
  }
}

}  // namespace brackmoor::engine::native_providers_unit
