/*
 * Holds the state that cloud operations share: the storage, opened on first need, and the map of
 * working copies. A caller of cloud_storage first looks for an opened storage, then waits for the
 * single opening permit, looks again and runs the opener if there is still none. Storage slot and
 * map each sit behind their own lock, while ensure_request_open answers from the scope, the
 * closing flag and the app lock.
 */
#include "cloud/lifecycle/cloud_service_context.h"

#include "cloud/records/cloud_link.h"
#include "cloud/records/link_rules.h"
#include "common/async/cancelled.h"
#include "common/async/run_until_cancelled.h"
#include "common/async/semaphore.h"
#include "common/errors/internal_failure.h"
#include "services/lock/app_lock.h"

#include <boost/system/system_error.hpp>

#include <exception>
#include <utility>

namespace brackmoor::cloud {

using common::CoreError;
using common::Result;
using common::async::Task;

namespace {

constexpr const char* kClosingText = "The app is closing.";
constexpr const char* kReaderStoppedText = "Cloud storage reader stopped.";

}  // namespace

WorkingCopyMap working_copy_map(const std::vector<CloudLink>& links) {
  WorkingCopyMap copies;
  for (const CloudLink& link : links) {
    // A link for which this yields nothing is left out, so the map can be smaller than the list.
    if (auto owner = edit_working_copy(link)) {
      copies[{std::move(owner->chat_id), std::move(owner->project_path), std::move(owner->working_path)}] =
          std::move(owner->link_id);
    }
  }
  return copies;
}

// The opened storage, and the one permit of opening it.
struct CloudServiceContext::Cell {
  common::async::Guarded<std::shared_ptr<CloudStorage>> storage;
  common::async::Semaphore opening{1};
};

// The driver choice reads the engine_ member, not the parameter, which has been moved from by
// then. It relies on engine_ being declared before drivers_, since members are initialized in
// declaration order.
CloudServiceContext::CloudServiceContext(std::filesystem::path data_dir, common::async::BlockingPool& pool,
                                         Engine engine, Opener opener)
    : data_dir_(std::move(data_dir)),
      pool_(pool),
      engine_(std::move(engine)),
      opener_(std::move(opener)),
      drivers_(engine_.drivers ? engine_.drivers : cloud_driver_factory(pool)),
      cell_(std::make_shared<Cell>()) {}

common::Status CloudServiceContext::ensure_request_open(const common::async::CancellationToken& scope) const {
  // The order decides the answer: a cancelled scope is reported even when the app is also closing
  // or locked.
  if (auto live = common::async::ensure_not_cancelled(scope); !live) return live;
  if (closing()) return std::unexpected(CoreError::invalid(kClosingText));
  if (app_locked()) return std::unexpected(CoreError::service(std::string(services::kAppLockedText)));
  return {};
}

Task<Result<std::shared_ptr<CloudStorage>>> CloudServiceContext::cloud_storage(common::async::CancellationToken scope) {
  // A reference of its own keeps the semaphore and the slot alive while this coroutine is
  // suspended.
  const std::shared_ptr<Cell> cell = cell_;
  if (auto opened = opened_storage()) co_return opened;
  // An empty result means the scope was cancelled before the permit came.
  auto permit = co_await common::async::run_until_cancelled(scope, cell->opening.acquire());
  if (!permit) co_return std::unexpected(common::async::cancelled_error(scope));
  // Opened by the caller that held the permit before.
  if (auto opened = opened_storage()) co_return opened;
  std::optional<Result<std::shared_ptr<CloudStorage>>> outcome;
  try {
    outcome = co_await common::async::run_until_cancelled(scope, opener_(shared_from_this()));
  } catch (const boost::system::system_error&) {
    // Boost system errors are left to the caller; other exceptions are reported below and become
    // an ordinary service error.
    throw;
  } catch (...) {
    common::report_exception(std::current_exception());
    co_return std::unexpected(CoreError::service(kReaderStoppedText));
  }
  if (!outcome) co_return std::unexpected(common::async::cancelled_error(scope));
  // Stored on success alone, so a failed opening is returned yet leaves the slot empty.
  if (*outcome) {
    *cell->storage.lock() = **outcome;
  }
  co_return std::move(*outcome);
}

// Copies the pointer under the lock; it is null until an opening has succeeded.
std::shared_ptr<CloudStorage> CloudServiceContext::opened_storage() const { return *cell_->storage.lock(); }

void CloudServiceContext::replace_working_copies(WorkingCopyMap copies) { *working_copies_.lock() = std::move(copies); }

std::optional<std::string> CloudServiceContext::find_working_copy(const WorkingCopyKey& key) const {
  const auto copies = working_copies_.lock();
  const auto found = copies->find(key);
  if (found == copies->end()) return std::nullopt;
  // Returned as a copy made while the lock is held, so replacing the map later cannot affect it.
  return found->second;
}

}  // namespace brackmoor::cloud
