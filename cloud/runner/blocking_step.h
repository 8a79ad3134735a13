// Inside the runner: one blocking job under a permit of a transfer gate,
// the permit and the job's end each raced against a token. Shared by the
// storage transfers and the secret-action transfers.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/rules/transfer_pools.h"
#include "common/async/blocking_pool.h"
#include "common/async/cancellation_token.h"
#include "common/async/offload.h"
#include "common/async/run_until_cancelled.h"
#include "common/async/semaphore.h"
#include "common/async/task.h"

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <expected>
#include <optional>
#include <utility>

namespace brackmoor::cloud::runner::detail {

/// Cancels a runner's own token however the runner ends, abandoned too, so
/// a job it no longer waits for sees the end.
struct RunnerExitGuard {
  common::async::CancellationToken token;
  ~RunnerExitGuard() { token.cancel(); }
};

/// A permit of `gate`, or none when the gate is closed. Being cancelled
/// still ends the wait as every wait ends.
inline common::async::Task<std::optional<common::async::Permit>> acquire_unless_closed(common::async::Semaphore gate) {
  std::optional<common::async::Permit> permit;
  std::exception_ptr failed;
  try {
    auto acquire = gate.acquire();
    permit.emplace(co_await std::move(acquire));
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) {
    const auto state = co_await boost::asio::this_coro::cancellation_state;
    if (state.cancelled() != boost::asio::cancellation_type::none) std::rethrow_exception(failed);
  }
  co_return permit;
}

/// Runs `job` on `pool` under a permit of `gate`: `Cancelled` when `token`
/// fires first, while waiting for the permit or for the job (which keeps
/// the permit until it ends); `ProtocolFailed` when the gate is closed or
/// the job ended abnormally (it threw, or its pool dropped it).
template <class Result, class Job>
common::async::Task<std::expected<Result, CloudError>> run_blocking_step(common::async::Semaphore gate,
                                                                         common::async::CancellationToken token,
                                                                         common::async::BlockingPool& pool, Job job) {
  auto acquire = acquire_unless_closed(std::move(gate));
  auto permit = co_await common::async::run_until_cancelled(token, std::move(acquire));
  if (!permit) co_return std::unexpected(CloudErrorKind::Cancelled);
  if (!*permit) co_return std::unexpected(CloudErrorKind::ProtocolFailed);
  auto held = with_permit(std::move(**permit), std::move(job));
  auto ran = common::async::offload_unless_lost(pool, std::move(held));
  auto ended = co_await common::async::run_until_cancelled(token, std::move(ran));
  if (!ended) co_return std::unexpected(CloudErrorKind::Cancelled);
  if (!*ended) co_return std::unexpected(CloudErrorKind::ProtocolFailed);
  co_return std::move(**ended);
}

}  // namespace brackmoor::cloud::runner::detail
