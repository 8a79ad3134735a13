#include "app-core/core/chat_index_host.h"

#include "app-core/core/app_lock_host.h"
#include "app-core/core/core_work.h"
#include "app-core/core/service_registry.h"

#include <utility>

namespace brackmoor::core {

namespace {

Result<bj::value> index_unavailable() { return std::unexpected(CoreError::invalid(kActionUnavailableText)); }

class UnservedChatIndex final : public ChatIndexHost {
 public:
  explicit UnservedChatIndex(std::function<Status()> ensure_unlocked) : ensure_unlocked_(std::move(ensure_unlocked)) {}

  void index_chat(Chat) override {}
  void unindex_chat(std::string_view) override {}
  Task<Result<bj::value>> search_chat(std::string, std::string, std::size_t, std::size_t,
                                      std::vector<std::string>) override {
    co_return index_unavailable();
  }
  Task<Result<bj::value>> chat_memory_search(std::vector<Chat>, std::string, std::size_t, std::size_t) override {
    co_return index_unavailable();
  }
  Task<Result<bj::value>> project_memory_operation(std::string operation, std::string, std::string, std::vector<Chat>,
                                                   bj::object) override {
    if (auto unlocked = ensure_unlocked_(); !unlocked) co_return std::unexpected(std::move(unlocked.error()));
    if (operation != "list") co_return index_unavailable();
    co_return bj::value(bj::object{{"records", bj::array()}, {"total", 0}});
  }

 private:
  std::function<Status()> ensure_unlocked_;
};

}  // namespace

std::shared_ptr<ChatIndexHost> ChatIndexHost::unserved(const ServiceRegistry& services) {
  return unserved_chat_index([lock = services.find<AppLockHost>()] { return lock->ensure_unlocked(); });
}

std::shared_ptr<ChatIndexHost> unserved_chat_index(std::function<Status()> ensure_unlocked) {
  return std::make_shared<UnservedChatIndex>(std::move(ensure_unlocked));
}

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
