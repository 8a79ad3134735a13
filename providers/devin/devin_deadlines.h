// The time limits of a Devin turn, apart so that the round's callers need
// nothing of the session.
#pragma once

#include <chrono>

namespace brackmoor::providers {

/// How long Devin may take to answer one request, from the moment it is
/// queued; never extended by what Devin sends meanwhile.
struct DevinDeadlines {
  std::chrono::steady_clock::duration request = std::chrono::seconds(30);
  std::chrono::steady_clock::duration prompt = std::chrono::seconds(86'400);
  /// After "session/cancel", how long Devin may take to close the prompt
  /// before it is stopped, so that the notification reaches it at all.
  std::chrono::steady_clock::duration cancel_grace = std::chrono::seconds(1);
};

}  // namespace brackmoor::providers
