// What the session serves requests and notices against: the application
// built by application start.
#pragma once

#include "common/async/semaphore.h"
#include "common/errors/core_error.h"
#include "engine/link/desktop_link.h"

#include <memory>
#include <string_view>

namespace brackmoor::engine {

/// Flow values of a notice handler.
inline constexpr int kFlowContinue = 0;
inline constexpr int kFlowQuit = 1;
inline constexpr int kFlowCoreUnhealthy = 2;

/// The application's handler that the session calls for notices and shutdown.
class AppHandler {
 public:
  virtual ~AppHandler() = default;
  /// 0 to carry on, 1 to end the session, or an error.
  virtual Task<Result<int>> handle_host_notice(bj::object notice) = 0;
  /// The application's own closing step at the end of the session.
  virtual Task<void> shutdown() = 0;
};

/// One request as the session hands it to its task.
struct AppRequest {
  InboundItem item;                ///< the message and its incoming-budget permits
  common::async::Permit admission;  ///< the ordinary or urgent pool permit
  std::string_view label;          ///< request_label of the message
  std::uint64_t id = 0;
  bool main_window = false;        ///< window "main" on channel "brackmoor:invoke"
};

class Application {
 public:
  virtual ~Application() = default;
  virtual AppHandler& handler() = 0;
  /// Serves one request and sends exactly one reply. True only when an
  /// abnormal failure was captured and the core was then found unhealthy.
  virtual Task<bool> handle_request(DesktopLinkPtr link, AppRequest request) = 0;
  /// False once any of the core's locks was left broken by a failure.
  virtual bool core_is_healthy() const = 0;
  /// Whether the row of `method` admits it from the main window's urgent
  /// pool; false for a name no row serves.
  virtual bool is_urgent_method(std::string_view method) const = 0;
  /// The close sequence: ends running work and subagents, closes the host
  /// side (the handler's shutdown) and saves. Never fails.
  virtual Task<void> shutdown_core() = 0;
};

}  // namespace brackmoor::engine
