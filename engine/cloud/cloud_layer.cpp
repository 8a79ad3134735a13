#include "engine/cloud/cloud_layer.h"

#include "cloud/errors/cloud_error.h"
#include "cloud/lifecycle/cloud_service_context.h"
#include "cloud/lifecycle/cloud_storage.h"
#include "common/async/cancelled.h"
#include "common/async/guarded.h"
#include "common/async/oneshot.h"
#include "common/async/strand.h"
#include "common/async/timeouts.h"
#include "common/errors/internal_failure.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

namespace brackmoor::engine::cloud_unit {

namespace bj = boost::json;
using common::CoreError;
using common::Result;
using common::async::CancellationToken;
using common::async::Task;

namespace {

constexpr const char* kBusyText = "Cloud storage is busy or closing.";
constexpr const char* kStoppedText = "Cloud operation stopped.";
constexpr const char* kCallerGoneReason = "Cloud caller finished or disconnected.";

}  // namespace

// How a request's task is ended from outside: terminal cancellation emitted
// on its strand (Asio's signals are not thread-safe), unless it has ended.
struct CloudLayer::TaskAbort {
  explicit TaskAbort(boost::asio::any_io_executor strand) : strand(std::move(strand)) {}
  const boost::asio::any_io_executor strand;
  boost::asio::cancellation_signal signal;
  bool done = false;  // on the strand

  static void abort(const std::shared_ptr<TaskAbort>& task) {
    boost::asio::post(task->strand, [task] {
      if (!task->done) task->signal.emit(boost::asio::cancellation_type::terminal);
    });
  }
};

// The pending requests: each one's cancel flag and, once its task started,
// its abort; woken whenever one goes.
struct CloudLayer::Registry {
  struct Entry {
    CancellationToken cancel_flag;
    std::shared_ptr<TaskAbort> abort;
  };
  struct Requests {
    /// By request id: the run's requests are numbered from 1.
    std::map<std::uint64_t, Entry> entries;
    std::uint64_t last_id = 0;
  };
  mutable common::async::Guarded<Requests> requests;
  common::async::Notifier removed;
};

namespace {

// What a request whose scope was cancelled answers: the app lock's own text
// when the lock is what stopped it (a lock cancels every request it finds
// running), else that the operation was cancelled.
CoreError cancelled_answer(const cloud::CloudServiceContext& context) {
  return cloud::cloud_error_text(
      cloud::CloudError(context.app_locked() ? cloud::CloudErrorKind::AppLocked : cloud::CloudErrorKind::Cancelled));
}

// Removes its request's entry when the task ends, answered or not.
class Registration {
 public:
  Registration(std::weak_ptr<CloudLayer::Registry> registry, std::uint64_t id)
      : registry_(std::move(registry)), id_(id) {}
  Registration(Registration&& other) noexcept
      : registry_(std::move(other.registry_)), id_(std::exchange(other.id_, 0)) {}
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  Registration& operator=(Registration&&) = delete;
  ~Registration() {
    const auto registry = registry_.lock();
    if (!registry || id_ == 0) return;
    registry->requests.lock()->entries.erase(id_);
    registry->removed.notify_all();
  }

 private:
  std::weak_ptr<CloudLayer::Registry> registry_;
  std::uint64_t id_;
};

// The one way back to the caller, filled by whichever comes first: the
// task's reply, or the request's scope being cancelled. A task that ends
// without a reply closes it empty.
class ReplySlot {
 public:
  explicit ReplySlot(common::async::OneShotSender<Result<bj::value>> sender) : sender_(std::move(sender)) {}

  void fill(Result<bj::value> reply) {
    std::optional<common::async::OneShotSender<Result<bj::value>>> taken = std::exchange(*sender_.lock(), std::nullopt);
    if (taken) taken->send(std::move(reply));
  }
  /// Closes the slot unfilled, when nothing filled it.
  void close() {
    // Closed once the lock is let go.
    std::optional<common::async::OneShotSender<Result<bj::value>>> taken = std::exchange(*sender_.lock(), std::nullopt);
  }

 private:
  common::async::Guarded<std::optional<common::async::OneShotSender<Result<bj::value>>>> sender_;
};

// Closes the slot when the task ends, answered or not.
class SlotCloser {
 public:
  explicit SlotCloser(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  SlotCloser(SlotCloser&& other) noexcept = default;
  SlotCloser(const SlotCloser&) = delete;
  SlotCloser& operator=(const SlotCloser&) = delete;
  SlotCloser& operator=(SlotCloser&&) = delete;
  ~SlotCloser() {
    if (slot_) slot_->close();
  }

 private:
  std::shared_ptr<ReplySlot> slot_;
};

// `registration` is held for its end: the entry goes when the task does.
Task<void> cloud_request_task(cloud::CloudOperationRequest request, std::shared_ptr<ReplySlot> reply,
                              [[maybe_unused]] Registration registration) {
  const SlotCloser closer(reply);
  Result<bj::value> outcome = std::unexpected(CoreError::invalid(kStoppedText));
  try {
    outcome = co_await cloud::handle_cloud_request(std::move(request));
  } catch (const boost::system::system_error&) {
    // Aborted: the caller hears that the operation stopped.
    co_return;
  } catch (...) {
    common::report_exception(std::current_exception());
    co_return;
  }
  reply->fill(std::move(outcome));
}

// However the caller's wait ends (also when the caller itself goes away),
// the request's own scope and its cancel flag are cancelled: the task
// notices and ends by itself.
class CallerDone {
 public:
  CallerDone(CancellationToken own, CancellationToken flag) : own_(std::move(own)), flag_(std::move(flag)) {}
  CallerDone(const CallerDone&) = delete;
  CallerDone& operator=(const CallerDone&) = delete;
  ~CallerDone() {
    own_.cancel(std::string(kCallerGoneReason));
    flag_.cancel(std::string(kCallerGoneReason));
  }

 private:
  CancellationToken own_;
  CancellationToken flag_;
};

}  // namespace

CloudLayer::CloudLayer(std::shared_ptr<cloud::CloudServiceContext> context, boost::asio::any_io_executor home,
                       std::chrono::steady_clock::duration stop_wait)
    : context_(std::move(context)),
      home_(std::move(home)),
      stop_wait_(stop_wait),
      registry_(std::make_shared<Registry>()) {}

CloudLayer::~CloudLayer() {
  std::vector<std::shared_ptr<TaskAbort>> running;
  {
    const auto requests = registry_->requests.lock();
    for (auto& [id, entry] : requests->entries) {
      entry.cancel_flag.cancel();
      if (entry.abort) running.push_back(entry.abort);
    }
  }
  for (const auto& task : running) TaskAbort::abort(task);
}

Task<Result<bj::value>> CloudLayer::run_cloud_request(const cloud::CloudOperation& operation, bj::object arguments,
                                                      std::optional<std::string> chat_id,
                                                      std::optional<cloud::ExpectedProject> expected,
                                                      CancellationToken caller_scope) {
  if (auto open = context_->ensure_request_open(caller_scope); !open) co_return std::unexpected(open.error());
  const CancellationToken own;
  const CancellationToken scope = caller_scope.linked_child(own);
  const CancellationToken cancel_flag;
  std::uint64_t id = 0;
  {
    const auto requests = registry_->requests.lock();
    if (context_->closing() || requests->entries.size() >= kMostPendingCloudRequests) {
      co_return std::unexpected(CoreError::invalid(kBusyText));
    }
    id = ++requests->last_id;
    requests->entries.emplace(id, Registry::Entry{.cancel_flag = cancel_flag, .abort = nullptr});
  }
  const CallerDone done(own, cancel_flag);
  auto [sender, receiver] = common::async::make_oneshot<Result<bj::value>>();
  const auto slot = std::make_shared<ReplySlot>(std::move(sender));
  // The scope's cancellation answers the caller at once; the task notices
  // it by itself.
  const common::async::CancelRegistration cancelled =
      scope.on_cancel([slot, context = context_] { slot->fill(std::unexpected(cancelled_answer(*context))); });
  cloud::CloudOperationRequest request{.operation = &operation,
                                       .arguments = std::move(arguments),
                                       .chat_id = std::move(chat_id),
                                       .expected_project = std::move(expected),
                                       .scope = scope,
                                       .cancel_flag = cancel_flag,
                                       .context = context_};
  // The task starts on the caller's strand, at once, without a hop of its
  // own; a caller on no strand gives it a strand of the engine's run time.
  const boost::asio::any_io_executor here = co_await boost::asio::this_coro::executor;
  auto abort = std::make_shared<TaskAbort>(
      here.target<boost::asio::strand<boost::asio::any_io_executor>>() ? here : common::async::fresh_strand(home_));
  auto task = cloud_request_task(std::move(request), slot, Registration(registry_, id));
  auto ended = [abort](std::exception_ptr) { abort->done = true; };
  boost::asio::co_spawn(abort->strand, std::move(task),
                        boost::asio::bind_cancellation_slot(abort->signal.slot(), std::move(ended)));
  {
    const auto requests = registry_->requests.lock();
    if (const auto entry = requests->entries.find(id); entry != requests->entries.end()) entry->second.abort = abort;
  }
  std::optional<Result<bj::value>> reply = co_await receiver.receive();
  // The scope first: a request cancelled as its reply arrives is cancelled.
  if (scope.is_cancelled()) co_return std::unexpected(cancelled_answer(*context_));
  if (!reply) co_return std::unexpected(CoreError::invalid(kStoppedText));
  co_return std::move(*reply);
}

Task<void> CloudLayer::wait_for_no_pending_requests() {
  for (;;) {
    const std::uint64_t seen = registry_->removed.generation();
    if (registry_->requests.lock()->entries.empty()) co_return;
    co_await registry_->removed.wait_since(seen);
  }
}

std::size_t CloudLayer::pending() const { return registry_->requests.lock()->entries.size(); }

Task<void> CloudLayer::stop_cloud_work() {
  {
    const auto requests = registry_->requests.lock();
    for (auto& [id, entry] : requests->entries) entry.cancel_flag.cancel();
  }
  const bool ended = co_await common::async::with_timeout(wait_for_no_pending_requests(), stop_wait_);
  if (!ended) {
    std::vector<std::shared_ptr<TaskAbort>> running;
    {
      const auto requests = registry_->requests.lock();
      for (auto& [id, entry] : requests->entries) {
        if (entry.abort) running.push_back(entry.abort);
      }
    }
    for (const auto& task : running) TaskAbort::abort(task);
    // An aborted task ends at its next wait; the stop returns once it has,
    // so that nothing of the cloud work outlives a shutdown.
    co_await common::async::with_timeout(wait_for_no_pending_requests(), stop_wait_);
  }
  if (const auto storage = context_->opened_storage()) co_await cloud::release_stopped_work(*storage, *context_);
}

}  // namespace brackmoor::engine::cloud_unit
