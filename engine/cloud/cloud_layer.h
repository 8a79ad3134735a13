// The engine's entry to the cloud operations: each request runs as a task of
// its own through the dispatcher, at most 16 at a time, cancellable by its
// caller and by the layer's stop (on lock and at shutdown), and its reply
// goes back to the caller that waits for it.
#pragma once

#include "cloud/lifecycle/cloud_request.h"
#include "common/async/cancellation_token.h"
#include "common/async/notifier.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace brackmoor::engine::cloud_unit {

/// Requests that may be pending at once.
inline constexpr std::size_t kMostPendingCloudRequests = 16;
/// How long a stop waits for the pending requests before it aborts them.
inline constexpr std::chrono::seconds kCloudStopWait{5};

class CloudLayer {
 public:
  /// Runs the requests' tasks on `home` (the engine's run time).
  CloudLayer(std::shared_ptr<cloud::CloudServiceContext> context, boost::asio::any_io_executor home,
             std::chrono::steady_clock::duration stop_wait = kCloudStopWait);
  CloudLayer(const CloudLayer&) = delete;
  CloudLayer& operator=(const CloudLayer&) = delete;
  /// Aborts what still runs.
  ~CloudLayer();

  /// One cloud operation, its reply or its refusal.
  common::async::Task<common::Result<boost::json::value>> run_cloud_request(
      const cloud::CloudOperation& operation, boost::json::object arguments, std::optional<std::string> chat_id,
      std::optional<cloud::ExpectedProject> expected, common::async::CancellationToken caller_scope);

  /// Withdraws every pending request, waits for them (at most the stop
  /// wait), aborts those left and waits for them as long again, and empties
  /// the opened cloud storage's temporary folder. It cannot fail.
  common::async::Task<void> stop_cloud_work();
  /// Until no request is pending.
  common::async::Task<void> wait_for_no_pending_requests();
  /// Requests pending right now.
  std::size_t pending() const;

  const std::shared_ptr<cloud::CloudServiceContext>& context() const noexcept { return context_; }

  struct Registry;
  struct TaskAbort;

 private:
  std::shared_ptr<cloud::CloudServiceContext> context_;
  boost::asio::any_io_executor home_;
  std::chrono::steady_clock::duration stop_wait_;
  std::shared_ptr<Registry> registry_;
};

}  // namespace brackmoor::engine::cloud_unit
