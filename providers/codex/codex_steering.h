// Live steering of a running Codex turn: one text on its way in, with the
// slot the turn answers through once it delivered or refused it.
#pragma once

#include "common/async/bounded_queue.h"
#include "common/async/oneshot.h"

#include <expected>
#include <string>
#include <string_view>

namespace brackmoor::providers {

/// One steering text; exactly one answer goes into `reply` for every
/// message the turn takes: success, or the text it failed with.
struct SteeringMessage {
  std::string text;
  common::async::OneShotSender<std::expected<void, std::string>> reply;
};

using SteeringReceiver = common::async::QueueReceiver<SteeringMessage>;
using SteeringSender = common::async::QueueSender<SteeringMessage>;

inline constexpr std::string_view kSteeringUnavailableText = "Steering is not available for this turn yet.";

}  // namespace brackmoor::providers
