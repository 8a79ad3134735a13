#include "app-core/core/chat_index_host.h"

namespace brackmoor::core {

Task<std::vector<Result<bj::value>>> ChatIndexHost::project_memory_operations(std::vector<MemoryOperation> operations,
                                                                              std::string project_id,
                                                                              std::string chat_id,
                                                                              std::vector<Chat> chats) {
  std::vector<Result<bj::value>> answers;
  answers.reserve(operations.size());
  for (MemoryOperation& asked : operations) {
    auto answer = co_await project_memory_operation(std::move(asked.operation), project_id, chat_id, chats,
                                                    std::move(asked.args));
    const bool failed = !answer;
    answers.push_back(std::move(answer));
    if (failed) break;
  }
  co_return answers;
}

}  // namespace brackmoor::core
