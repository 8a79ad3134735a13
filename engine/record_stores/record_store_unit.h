// The durable record stores as a unit: the tool-results role over the
// stored tool evidence, the usage role over the usage ledger, and the
// stores' closing at shutdown.
#pragma once

#include "app-core/core/tool_result_host.h"
#include "app-core/core/usage_ledger_host.h"
#include "common/async/guarded.h"
#include "engine/unit/unit_context.h"

#include <functional>

namespace brackmoor::records {
struct RecordStores;
}  // namespace brackmoor::records

namespace brackmoor::engine::record_stores_unit {

inline constexpr std::string_view kEvidenceWorkerStoppedText = "Evidence worker stopped.";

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
  Task<Status> remove_chat_tool_results(std::vector<std::string> chat_ids) override;

 private:
  std::shared_ptr<records::RecordStores> stores_;
  common::async::BlockingPool* blocking_pool_;
};

/// How the usage role reaches the account readings, which a later unit
/// serves: the record stores unit provides it, and the account limits unit
/// binds its readings once, while the engine starts. Unbound, it answers as
/// the desktop does without the service.
class AccountLimitsReach {
 public:
  using ForProvider = std::function<std::optional<bj::value>(std::string_view provider_id)>;
  using Refresh = std::function<Task<void>(std::string provider_id)>;

  /// Binds the readings; a second binding is ignored.
  void bind(ForProvider for_provider, Refresh refresh) {
    const auto bound = bound_.lock();
    if (bound->for_provider || bound->refresh) return;
    bound->for_provider = std::move(for_provider);
    bound->refresh = std::move(refresh);
  }
  /// The bound reading of one provider; none while unbound.
  ForProvider for_provider() const { return bound_.lock()->for_provider; }
  /// The bound refresh; none while unbound.
  Refresh refresh() const { return bound_.lock()->refresh; }

 private:
  struct Bound {
    ForProvider for_provider;
    Refresh refresh;
  };
  mutable common::async::Guarded<Bound> bound_;
};

/// Serves the usage role; answers "This action is not available." without
/// record stores.
class UsageLedgerRole final : public core::UsageLedgerHost {
 public:
  /// `blocking_pool` outlives the role.
  UsageLedgerRole(std::shared_ptr<records::RecordStores> stores, common::async::BlockingPool* blocking_pool,
                  std::shared_ptr<const AccountLimitsReach> accounts = std::make_shared<AccountLimitsReach>())
      : stores_(std::move(stores)), blocking_pool_(blocking_pool), accounts_(std::move(accounts)) {}

  // core::UsageLedgerHost
  Task<Result<std::optional<bj::value>>> record_usage(bj::object report) override;
  Result<bj::value> project_usage_summaries(const std::vector<core::Project>& projects) override;
  std::optional<bj::value> provider_account_limits(std::string_view provider_id) override;
  Task<void> refresh_provider_account_limits(std::string provider_id) override;

 private:
  std::shared_ptr<records::RecordStores> stores_;
  common::async::BlockingPool* blocking_pool_;
  std::shared_ptr<const AccountLimitsReach> accounts_;
};

/// The record stores' unit: it opens the stores, with the runtime's small
/// embedding model folder, and provides them with the tool-results role and
/// the usage role, and the reach through which the usage role asks the
/// account limits; a store that cannot open ends the start.
Task<Result<core::Unit>> open_record_store_unit(const UnitContext& context);

}  // namespace brackmoor::engine::record_stores_unit
