/*
 * Opens the record stores as one unit, serves the core's tool-result and usage roles over them and
 * closes them at shutdown. open_record_store_unit opens the stores on the pool, provides them with
 * the roles, and sets a start hook and a shutdown hook that share one StartSweep. The roles share
 * ownership of the stores and hand their writes and page reads to the blocking pool as closures
 * that own what they use. A role without stores answers its store requests with the same
 * unavailable error.
 */
#include "engine/record_stores/record_store_unit.h"

#include "app-core/core/app_core.h"
#include "app-core/core/core_work.h"
#include "common/async/offload.h"
#include "engine/record_stores/gone_chat_results.h"
#include "engine/record_stores/project_usage_report.h"
#include "engine/unit/start_sweep.h"
#include "engine/unit/unit_spec.h"
#include "records/record_stores/record_stores.h"
#include "records/tool_evidence/tool_evidence_store.h"
#include "records/usage_ledger/usage_recording.h"

#include <utility>

namespace brackmoor::engine::record_stores_unit {

namespace {

Result<bj::value> record_stores_unavailable() {
  return std::unexpected(CoreError::invalid(core::kActionUnavailableText));
}

/// "offset" or "limit" of a page request: only a JSON integer within 64 bits
/// counts; a fraction, an exponent, a larger number or another kind does not.
std::optional<std::int64_t> page_argument(const bj::object& args, std::string_view key) {
  // Boost.JSON parses 20 as int64, 20.0 and 2e1 as double, and 9223372036854775808 as uint64, so
  // only the first passes. A negative integer passes too and reaches the store as it is.
  const bj::value* value = args.if_contains(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->get_int64();
  return std::nullopt;
}

/// Ledger, chat search, project work, each checkpointed; the first failure
/// leaves the rest open and is not reported. A sweep still running ends first.
Task<void> close_stores(std::shared_ptr<records::RecordStores> stores, common::async::BlockingPool* blocking_pool,
                        std::shared_ptr<StartSweep> sweep) {
  // The sweep works on these same stores, so closing them first would take them away from under
  // it.
  co_await sweep->settled();
  if (!stores) co_return;
  // The closure holds its own reference, which keeps the stores alive until the pool thread has
  // closed them.
  auto close = [stores] { (void)records::close_record_stores(*stores); };
  co_await common::async::offload(*blocking_pool, std::move(close));
}

}  // namespace

Task<Result<bj::value>> ToolResultRole::store_tool_result(std::string chat_id, std::string tool_name,
                                                          bj::value result) {
  if (!stores_) co_return record_stores_unavailable();
  // The closure takes its own reference to the evidence store, so the write does not depend on
  // this role staying alive.
  auto store = stores_->tool_evidence;
  // Named first: g++ 12 destroys a by-value lambda temporary of a co_await twice.
  auto write = [store, chat_id = std::move(chat_id), tool_name = std::move(tool_name),
                result = std::move(result)]() -> Result<bj::value> {
    auto summary = records::write_tool_evidence(*store, chat_id, tool_name, result);
    if (!summary) return std::unexpected(std::move(summary.error()));
    return bj::value(summary->to_json());
  };
  // The answer has two layers: the outer one says whether the worker finished, the inner one
  // whether the store accepted the write. Both are checked before the double dereference below.
  auto written = co_await common::async::offload_unless_lost(*blocking_pool_, std::move(write));
  // A worker that threw or was dropped with its pool saved nothing the turn can cite.
  if (!written) co_return std::unexpected(CoreError::service(std::string(kEvidenceWorkerStoppedText)));
  if (!*written) co_return std::unexpected(std::move(written->error()));
  co_return std::move(**written);
}

Task<Result<bj::value>> ToolResultRole::read_tool_result(std::string result_id, std::string chat_id,
                                                         bj::object args) {
  if (!stores_) co_return record_stores_unavailable();
  auto store = stores_->tool_evidence;
  // Both are read out before the work is handed over, so the closure carries two optional numbers
  // and not the whole argument object. An unusable value goes on as none and is not refused.
  const auto offset = page_argument(args, "offset");
  const auto limit = page_argument(args, "limit");
  auto read_page = [store, result_id = std::move(result_id), chat_id = std::move(chat_id), offset,
                    limit]() -> Result<bj::value> {
    auto read = records::read_tool_evidence(*store, result_id, chat_id, offset, limit);
    if (!read) return std::unexpected(std::move(read.error()));
    return bj::value(read->to_json());
  };
  // Plain offload gives the store's result directly, so there is one layer to unwrap here, not two
  // as in store_tool_result.
  auto page = co_await common::async::offload(*blocking_pool_, std::move(read_page));
  if (!page) co_return std::unexpected(std::move(page.error()));
  co_return std::move(*page);
}

Task<Status> ToolResultRole::remove_chat_tool_results(std::vector<std::string> chat_ids) {
  if (!stores_) co_return std::unexpected(CoreError::invalid(core::kActionUnavailableText));
  // The set folds repeated ids together: a, a, b becomes {a, b}.
  auto remove = [store = stores_->tool_evidence, chats = std::set<std::string>(chat_ids.begin(), chat_ids.end())]() {
    return records::remove_tool_evidence_of_chats(*store, chats);
  };
  auto removed = co_await common::async::offload_unless_lost(*blocking_pool_, std::move(remove));
  if (!removed) co_return std::unexpected(CoreError::service(std::string(kEvidenceWorkerStoppedText)));
  if (!*removed) co_return std::unexpected(std::move(removed->error()));
  // The number removed is dropped, so chats that had no stored results also end in success.
  co_return Status{};
}

Task<Result<std::optional<bj::value>>> UsageLedgerRole::record_usage(bj::object report) {
  if (!stores_) co_return std::unexpected(CoreError::invalid(core::kActionUnavailableText));
  auto ledger = stores_->usage_ledger;
  // The report is wrapped as a JSON value and owned by the closure, because it is read on a pool
  // thread.
  auto record = [ledger, report = bj::value(std::move(report))] {
    return records::record_usage_report(*ledger, report);
  };
  auto recorded = co_await common::async::offload(*blocking_pool_, std::move(record));
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  // On success the optional in the answer holds a value; this role does not answer with an empty
  // one.
  co_return bj::value(std::move(*recorded));
}

// Called synchronously by the core after each recording and for the
// "usage-summary" request, so the ledger is read here on the caller's
// thread: its lock is held only by short recordings and its reads are a few
// grouped queries.
Result<bj::value> UsageLedgerRole::project_usage_summaries(const std::vector<core::Project>& projects) {
  if (!stores_ || !stores_->usage_ledger) return record_stores_unavailable();
  return project_usage_report(*stores_->usage_ledger, projects);
}

std::optional<bj::value> UsageLedgerRole::provider_account_limits(std::string_view provider_id) {
  // The function is fetched on each call, so one that becomes available after this role was built
  // is used from then on. Until then the base class answers.
  if (auto for_provider = accounts_->for_provider()) return for_provider(provider_id);
  return core::UsageLedgerHost::provider_account_limits(provider_id);
}

Task<void> UsageLedgerRole::refresh_provider_account_limits(std::string provider_id) {
  // This is a plain function and not a coroutine: the choice between the two refreshes is made at
  // the call, not when the task is awaited.
  if (auto refresh = accounts_->refresh()) return refresh(std::move(provider_id));
  return core::UsageLedgerHost::refresh_provider_account_limits(std::move(provider_id));
}

Task<Result<core::Unit>> open_record_store_unit(const UnitContext& context) {
  auto facts = context.need<StartFacts>();
  if (!facts) co_return std::unexpected(std::move(facts.error()));
  // The paths are copied into the closure, which runs on a pool thread and so does not reach back
  // into the context or the facts.
  auto open = [data = context.data_dir, model = (*facts)->runtime_dir / "data" / "memory" / "potion-base-2M"] {
    return records::open_record_stores(data, model);
  };
  auto stores = co_await context.open_on_pool(std::move(open));
  if (!stores) co_return std::unexpected(std::move(stores.error()));
  if (auto provided = context.provide(*stores); !provided) co_return std::unexpected(std::move(provided.error()));
  core::Unit unit;
  auto accounts = std::make_shared<AccountLimitsReach>();
  // All three calls run, in the order written, before the loop looks at the first status. A
  // failure in one therefore does not keep the later ones from being provided; the first failure
  // in order is the one returned.
  for (Status provided : {context.provide<core::ToolResultHost>(std::make_shared<ToolResultRole>(*stores, context.blocking_pool)),
                          context.provide(accounts),
                          context.provide<core::UsageLedgerHost>(
                              std::make_shared<UsageLedgerRole>(*stores, context.blocking_pool, accounts))}) {
    if (!provided) co_return std::unexpected(std::move(provided.error()));
  }
  // Shared by both hooks, so that shutdown waits for the very sweep that the start hook began.
  auto sweep = std::make_shared<StartSweep>();
  unit.hooks.started = [cell = context.core_cell, stores = *stores, pool = context.blocking_pool, sweep] {
    // The sweep's work gets the core as an argument when it runs and captures only the stores.
    return sweep->start(cell, pool,
                        [stores](core::AppCore& core) { return remove_records_of_gone_chats(core, stores); });
  };
  unit.hooks.shutdown = [stores = *stores, pool = context.blocking_pool, sweep] {
    return close_stores(stores, pool, sweep);
  };
  co_return unit;
}


std::vector<UnitSpec> record_stores_unit_specs() {
  // The needs and provides lists repeat what open_record_store_unit asks the context for and gives
  // it, so a change there has to be made here as well.
  return {{.name = "record stores",
           .open = open_record_store_unit,
           .needs = services<StartFacts>(),
           .provides = services<records::RecordStores, core::ToolResultHost, AccountLimitsReach, core::UsageLedgerHost>(),
           // The core writes every unit's tool results and usage into its databases.
           .phase = UnitPhase::Foundation}};
}

}  // namespace brackmoor::engine::record_stores_unit
