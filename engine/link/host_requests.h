// The engine's own requests to the shell ("host" lines) and the one sender
// that lives beside them, the update-ready notice.
#pragma once

#include "common/async/cancellation_token.h"
#include "engine/link/desktop_link.h"

#include <cstdint>
#include <string>
#include <utility>

namespace brackmoor::engine {

inline constexpr const char* kTooManyPendingText = "Too many pending desktop requests.";

/// Sends {"type":"host","id","method","args"} and waits for the shell's
/// answer, or for `scope` to be cancelled. No time limit of its own.
Task<Result<bj::value>> send_host_request(DesktopLinkPtr link, std::string method, bj::value args,
                                          common::async::CancellationToken scope);

/// Registers an evaluation entry bound to `window` under the shared id
/// counter and limit; the caller sends the "eval" request naming the id.
struct EvaluationEntry {
  std::uint64_t id = 0;
  common::async::OneShotReceiver<Result<bj::value>> reply;
};
Result<EvaluationEntry> register_evaluation(DesktopLink& link, std::string window);
/// Removes an entry if it is still pending.
void remove_pending_request(DesktopLink& link, std::uint64_t id);

/// Removes a pending entry however the request ends: answered, failed,
/// cancelled or dropped by its caller.
class PendingRequestGuard {
 public:
  PendingRequestGuard(DesktopLinkPtr link, std::uint64_t id) : link_(std::move(link)), id_(id) {}
  PendingRequestGuard(const PendingRequestGuard&) = delete;
  PendingRequestGuard& operator=(const PendingRequestGuard&) = delete;
  ~PendingRequestGuard() { remove_pending_request(*link_, id_); }

 private:
  DesktopLinkPtr link_;
  std::uint64_t id_;
};

/// Tells the shell an update is ready, under a scope nothing cancels.
class UpdateReadyNotifier {
 public:
  UpdateReadyNotifier(std::string version, DesktopLinkPtr link)
      : version_(std::move(version)), link_(std::move(link)) {}
  Task<Result<bj::value>> notify_update_ready() const;

 private:
  std::string version_;
  DesktopLinkPtr link_;
};

}  // namespace brackmoor::engine
