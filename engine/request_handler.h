// The single entry of front-end requests: routing, refusals, the reply and
// its fallbacks, and the guard that keeps one broken request from taking
// the others with it.
#pragma once

#include "common/json/json.h"
#include "engine/application.h"

#include <functional>
#include <string_view>
#include <vector>

namespace brackmoor::engine {

inline constexpr const char* kInternalErrorText =
    "An internal error stopped this action. Other chats were not affected.";
inline constexpr const char* kUnhealthyText =
    "An internal error left the agent service unable to continue safely. The latest changes may "
    "not have been saved.";
inline constexpr const char* kUndeliverableText = "This result was too large to deliver.";
inline constexpr const char* kBusyText = "The app is busy. Try this action again shortly.";

/// The reply payload of a request refused without running: for the main
/// window the value {"ok":false,"error":text}, otherwise the error itself.
Result<bj::value> error_reply_message(bool main_window, std::string text);

/// The requests of windows a unit owns: which window and channel are its,
/// and its answer.
struct WindowRoute {
  std::function<bool(std::string_view window, std::string_view channel)> takes;
  std::function<Task<Result<bj::value>>(std::string window, std::string method, bj::value args)> call;
};

/// Where a routed request goes. Each returns the request's result; the
/// handler sends it.
struct RequestRoutes {
  /// "asset" requests: the whole request object.
  std::function<Task<Result<bj::value>>(const bj::object& request)> asset;
  /// The core route (window "main", channel "brackmoor:invoke"): already
  /// enveloped, as a tree or as text written already.
  std::function<Task<Result<common::json::OutgoingValue>>(std::string method, bj::value args)> core;
  /// The other windows' requests, each answered by the unit that owns
  /// those windows; the first that takes a request answers it.
  std::vector<WindowRoute> windows;
  /// Read after an abnormal failure.
  std::function<bool()> core_is_healthy;
};

/// Serves one request through `routes` and replies. True only when an
/// abnormal failure was captured and the core was found unhealthy.
Task<bool> handle_app_request(const RequestRoutes& routes, DesktopLinkPtr link, AppRequest request);

}  // namespace brackmoor::engine
