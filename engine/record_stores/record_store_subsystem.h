// The durable record stores as a subsystem: the tool-results role over the
// stored tool evidence, the usage role over the usage ledger, and the
// stores' closing at shutdown.
#pragma once

#include "app-core/core/chat_index_host.h"
#include "common/async/blocking_pool.h"
#include "app-core/core/tool_result_host.h"
#include "app-core/core/usage_ledger_host.h"
#include "engine/host/unserved_roles.h"
#include "engine/subsystem_start.h"

namespace brackmoor::engine::host {

/// Serves the tool-results role; answers "This action is not available."
/// without record stores.
class ToolResultRole final : public core::ToolResultHost {
 public:
  /// `blocking_pool` outlives the role.
  ToolResultRole(std::shared_ptr<records::RecordStores> stores, common::async::BlockingPool* blocking_pool)
      : stores_(std::move(stores)), blocking_pool_(blocking_pool) {}

  // core::ToolResultHost
  Task<Result<bj::value>> store_tool_result(std::string chat_id, std::string tool_name, bj::value result) override;
  Task<Result<bj::value>> read_tool_result(std::string result_id, std::string chat_id, bj::object args) override;

 private:
  std::shared_ptr<records::RecordStores> stores_;
  common::async::BlockingPool* blocking_pool_;
};

/// Serves the usage role; answers "This action is not available." without
/// record stores.
class UsageLedgerRole final : public core::UsageLedgerHost {
 public:
  /// `blocking_pool` outlives the role.
  UsageLedgerRole(std::shared_ptr<records::RecordStores> stores, common::async::BlockingPool* blocking_pool)
      : stores_(std::move(stores)), blocking_pool_(blocking_pool) {}

  // core::UsageLedgerHost
  Task<Result<std::optional<bj::value>>> record_usage(bj::object report) override;
  Result<bj::value> project_usage_summaries(const std::vector<core::Project>& projects) override;
  std::optional<bj::value> provider_account_limits(std::string_view provider_id) override;
  Task<void> refresh_provider_account_limits(std::string provider_id) override;

 private:
  std::shared_ptr<records::RecordStores> stores_;
  common::async::BlockingPool* blocking_pool_;
};

/// Serves the chat index role: indexing (with memory learning) and the
/// project memory operations over the chat search store, run in the order
/// they were asked on one thread of their own, so an operation sees every
/// chat indexed before it; chat search is answered as without an index.
class ChatIndexRole final : public core::ChatIndexHost {
 public:
  /// `blocking_pool` outlives the role.
  ChatIndexRole(std::shared_ptr<records::RecordStores> stores, std::shared_ptr<services::PrivacyLock> privacy_lock,
                common::async::BlockingPool* blocking_pool)
      : stores_(std::move(stores)),
        privacy_lock_(privacy_lock),
        unserved_(std::move(privacy_lock)),
        blocking_pool_(blocking_pool),
        serial_(1) {}

  // core::ChatIndexHost
  void index_chat(const core::Chat& chat) override;
  void unindex_chat(std::string_view chat_id) override;
  Result<bj::value> search_chat(std::string_view chat_id, std::string_view query, std::size_t limit,
                                std::size_t budget, const std::vector<std::string>& filters) override;
  Result<bj::value> chat_memory_search(const std::vector<core::Chat>& chats, std::string_view query,
                                       std::size_t limit, std::size_t budget) override;
  /// "Wrenhollow is locked. Unlock it to continue." before anything else
  /// while the app is locked; then the store's operation on the pool.
  Task<Result<bj::value>> project_memory_operation(std::string operation, std::string project_id,
                                                   std::string chat_id, std::vector<core::Chat> chats,
                                                   bj::object args) override;

 private:
  std::shared_ptr<records::RecordStores> stores_;
  std::shared_ptr<services::PrivacyLock> privacy_lock_;
  UnservedRoles unserved_;
  common::async::BlockingPool* blocking_pool_;
  /// The index's one worker thread: runs and operations in asking order.
  common::async::BlockingPool serial_;
};

/// The record stores' registration.
core::Subsystem record_store_subsystem(const SubsystemStart& start);

}  // namespace brackmoor::engine::host
