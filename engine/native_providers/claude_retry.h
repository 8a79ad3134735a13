// A Claude Code round that fails in a way its driver marks retryable is run
// again after a short wait, with an activity line while it waits; the usage
// of every failed attempt is still reported.
#pragma once

#include "engine/native_providers/native_drivers.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace brackmoor::engine::native_providers_unit {

inline constexpr const char* kClaudeRetryTitle = "Claude temporarily unavailable";
inline constexpr const char* kClaudeRetryCancelledText = "Claude Code request cancelled.";

/// The waits before the second and the third attempt.
std::vector<std::chrono::milliseconds> default_claude_retry_delays();

/// "{status} · Retrying in {seconds} seconds ({attempt}/{retries}). No tools
/// ran in the failed attempt.", status "Server error" without an HTTP status.
std::string claude_retry_detail(std::optional<std::uint16_t> http_status, std::chrono::milliseconds delay,
                                std::size_t attempt, std::size_t retries);

/// Runs `driver` with a fresh copy of `setup` per attempt, at most one more
/// time than there are delays.
common::async::Task<providers::NativeDriverOutcome> run_claude_with_retries(
    ClaudeDriver& driver, const ClaudeTurnInput& setup, std::shared_ptr<providers::NativeHost> host,
    const std::vector<std::chrono::milliseconds>& delays);

}  // namespace brackmoor::engine::native_providers_unit
