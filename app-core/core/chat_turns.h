// The chat turns as the dispatcher starts them: a message's send, and a
// chat's compaction by hand.
#pragma once

#include "app-core/core/core_command_task.h"

#include <boost/json/object.hpp>

#include <memory>
#include <string>
#include <vector>

namespace brackmoor::core {

class AppCore;

class ChatCompaction {
 public:
  virtual ~ChatCompaction() = default;
  /// Starts a chat's compaction ("chatId" in the arguments) or refuses.
  virtual CoreCommandTask start_chat_compaction(std::shared_ptr<AppCore> core, boost::json::object args) = 0;
};

class ChatTurns {
 public:
  virtual ~ChatTurns() = default;
  /// Starts the send of one chat message as a task of its own.
  virtual void spawn_send_prompt(std::shared_ptr<AppCore> core, std::string chat_id, std::string prompt,
                                 std::vector<std::string> image_ids, std::vector<std::string> file_ids) = 0;
};

}  // namespace brackmoor::core
