// Running a prepared chat turn to its end: what the send task awaits and
// what the queue drain hands a started turn to.
#pragma once

#include "app-core/core/core_names.h"

#include <memory>

namespace brackmoor::core {

class AppCore;
struct PreparedTurn;

class ChatTurnRunner {
 public:
  virtual ~ChatTurnRunner() = default;
  /// Runs the prepared turn to its final status; it ends the unit of active
  /// work its starter began and removes the chat's running turn.
  virtual Task<void> run_chat_turn(std::shared_ptr<AppCore> core, std::shared_ptr<PreparedTurn> turn) = 0;
};

}  // namespace brackmoor::core
