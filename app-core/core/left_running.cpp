#include "app-core/core/left_running.h"

#include <algorithm>
#include <string_view>

namespace brackmoor::core {

namespace {

/// The status a turn keeps on its answer only while it runs.
constexpr std::string_view kRunningStatus = "running";
constexpr std::string_view kInterruptedStatus = "interrupted";

bool left_running(const Message& message) {
  return message.role == "assistant" && message.status && *message.status == kRunningStatus;
}

}  // namespace

std::size_t settle_left_running(WorkspaceState& workspace) {
  std::size_t settled = 0;
  for (Chat& chat : workspace.chats) {
    // Looked at read-only first: a chat's messages are shared between copies,
    // and only a chat with something to settle is made its own.
    const std::vector<Message>& messages = chat.messages.items();
    if (std::none_of(messages.begin(), messages.end(), left_running)) continue;
    for (Message& message : chat.messages.edit()) {
      if (!left_running(message)) continue;
      message.status = std::string(kInterruptedStatus);
      message.error = std::string(kEngineEndedText);
      ++settled;
    }
    if (chat.prompt_queue && !chat.prompt_queue->empty()) chat.queue_paused = true;
  }
  return settled;
}

}  // namespace brackmoor::core
