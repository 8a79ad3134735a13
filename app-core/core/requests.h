// The core's side of a front-end request: the update gate and the count of
// requests in flight as the request's row says, the lock check after
// dispatch and the main-window envelope.
#pragma once

#include "app-core/core/app_core.h"
#include "common/json/json.h"

namespace brackmoor::core {

inline constexpr const char* kUpdateInstallingText = "An update is being installed. Wait for the app to restart.";

/// Holds one count of requests in flight; releasing it takes it back.
class InflightGuard {
 public:
  /// Adopts a count the caller already added under the run lock.
  explicit InflightGuard(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  InflightGuard(InflightGuard&& other) noexcept = default;
  InflightGuard& operator=(InflightGuard&&) = delete;
  ~InflightGuard();

 private:
  std::shared_ptr<AppCore> core_;
};

void end_inflight_request(AppCore& core);

/// Gate, count, dispatch and lock check; the command's own result.
Task<Result<common::json::OutgoingValue>> run_core_command(std::shared_ptr<AppCore> core, std::string method,
                                                          bj::value args);

/// A core command from the main window, answered in its envelope:
/// {"ok": true, "value": …} or {"ok": false, "error": text}; a value that
/// was written as text stays text.
Task<common::json::OutgoingValue> serve_main_window_command(std::shared_ptr<AppCore> core, std::string method,
                                                           bj::value args);

/// The tree of an answer; a large written one is read back on the blocking
/// pool, not on the engine's I/O thread.
Task<Result<bj::value>> answer_tree(std::shared_ptr<AppCore> core, common::json::OutgoingValue answer);

/// The remote access service's entry: same gate, count and lock check.
Task<Result<bj::value>> dispatch_remote_core_command(std::shared_ptr<AppCore> core, std::string method,
                                                     std::optional<bj::object> args);

}  // namespace brackmoor::core
