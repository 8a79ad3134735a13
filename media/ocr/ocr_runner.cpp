// The text-recognition service. Each run goes on by itself on the run time,
// so a caller that stops waiting never leaves a program behind unwatched:
// its run scope is cancelled as it leaves, the run notices within 20 ms and
// ends the program, and the runner counts the run until then, so close()
// returns only once nothing of any run is left.
#include "media/ocr/ocr_runner.h"

#include "common/async/cancelled.h"
#include "common/async/guarded.h"
#include "common/async/notifier.h"
#include "common/async/offload.h"
#include "common/async/oneshot.h"
#include "common/errors/internal_failure.h"
#include "media/ocr/tesseract_run.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <utility>

namespace brackmoor::media {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using common::CoreError;
using common::Result;
using common::async::CancellationToken;
using common::async::Task;

namespace {

constexpr const char* kRequestEndedReason = "OCR request ended.";

/// What the runner and its runs share.
struct RunnerState {
  struct Runs {
    bool closing = false;
    std::size_t active = 0;
  };
  common::async::Guarded<Runs> runs;
  /// Told each time the last run ends.
  common::async::Notifier idle;
  /// Every run's scope is linked to it; close() cancels it.
  CancellationToken root;
};

/// One admitted recognition, counted from its admission to the end of its
/// run; it may move into the run that outlives the caller's wait.
class ActiveRun {
 public:
  explicit ActiveRun(std::shared_ptr<RunnerState> state) : state_(std::move(state)) {}
  ActiveRun(ActiveRun&& other) noexcept = default;
  ActiveRun& operator=(ActiveRun&&) = delete;
  ActiveRun(const ActiveRun&) = delete;
  ActiveRun& operator=(const ActiveRun&) = delete;
  ~ActiveRun() {
    if (!state_) return;
    const bool last = --state_->runs.lock_even_if_poisoned()->active == 0;
    if (last) state_->idle.notify_all();
  }

 private:
  std::shared_ptr<RunnerState> state_;
};

/// Cancels the run scope when the caller's wait ends, however it ends.
class RequestEnd {
 public:
  explicit RequestEnd(CancellationToken scope) : scope_(std::move(scope)) {}
  RequestEnd(const RequestEnd&) = delete;
  RequestEnd& operator=(const RequestEnd&) = delete;
  ~RequestEnd() { scope_.cancel(kRequestEndedReason); }

 private:
  CancellationToken scope_;
};

/// The run itself, detached from the caller: it always answers through
/// `answer` unless it is torn down with the run time.
Task<void> run_detached(common::async::BlockingPool& pool, OcrPaths paths, fs::path image, CancellationToken scope,
                        common::async::OneShotSender<Result<OcrOutput>> answer, [[maybe_unused]] ActiveRun active) {
  Result<OcrOutput> result = std::unexpected(CoreError::service(kOcrWorkerStoppedText));
  try {
    auto outcome = co_await run_tesseract(pool, std::move(paths), std::move(image), std::move(scope));
    result = std::move(outcome);
  } catch (const boost::system::system_error&) {
    // A wait of the run aborted: it answers that the worker stopped.
  } catch (...) {
    // Any other fault is reported (a detached run's end would drop it), and
    // answered the same way.
    common::report_exception(std::current_exception());
  }
  answer.send(std::move(result));
}

class NativeOcrRunner final : public OcrRunner {
 public:
  NativeOcrRunner(fs::path image_root, Result<OcrPaths> paths, common::async::BlockingPool& pool)
      : image_root_(std::move(image_root)), paths_(std::move(paths)), pool_(&pool) {}

  const fs::path& image_root() const override { return image_root_; }

  Task<Result<OcrOutput>> recognize(fs::path image, CancellationToken scope) override {
    if (scope.is_cancelled()) co_return std::unexpected(common::async::cancelled_error(scope));
    auto admitted = admit();
    if (!admitted) co_return std::unexpected(CoreError::cancelled(std::string(kOcrClosingText)));
    if (!paths_) co_return std::unexpected(paths_.error());

    auto check = [image = std::move(image), root = image_root_] { return check_ocr_image(image, root); };
    auto checked = co_await common::async::offload_unless_lost(*pool_, std::move(check));
    if (!checked) co_return std::unexpected(CoreError::service(kOcrWorkerStoppedText));
    if (!*checked) co_return std::unexpected(checked->error());

    const CancellationToken run_scope = scope.linked_child(state_->root);
    const RequestEnd request_end(run_scope);
    auto [answer, answered] = common::async::make_oneshot<Result<OcrOutput>>();
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        asio::make_strand(executor),
        run_detached(*pool_, *paths_, std::move(**checked), run_scope, std::move(answer), std::move(*admitted)),
        asio::detached);
    auto outcome = co_await answered.receive();
    if (!outcome) co_return std::unexpected(CoreError::service(kOcrWorkerStoppedText));
    co_return std::move(*outcome);
  }

  Task<void> close() override {
    state_->runs.lock()->closing = true;
    state_->root.cancel(std::string(kOcrClosingText));
    for (;;) {
      const auto seen = state_->idle.generation();
      if (state_->runs.lock()->active == 0) co_return;
      co_await state_->idle.wait_since(seen);
    }
  }

 private:
  /// Counts a new run, unless the runner is closing.
  std::optional<ActiveRun> admit() {
    const auto runs = state_->runs.lock();
    if (runs->closing) return std::nullopt;
    ++runs->active;
    return std::optional<ActiveRun>(std::in_place, state_);
  }

  const fs::path image_root_;
  const Result<OcrPaths> paths_;
  common::async::BlockingPool* pool_;
  std::shared_ptr<RunnerState> state_ = std::make_shared<RunnerState>();
};

}  // namespace

Result<std::shared_ptr<OcrRunner>> OcrRunner::create(const fs::path& resource_root, const fs::path& data_root,
                                                     common::async::BlockingPool& pool) {
  auto images = prepare_ocr_image_root(data_root);
  if (!images) return std::unexpected(images.error());
  auto paths = locate_ocr_resources(resource_root, *images);
  return std::make_shared<NativeOcrRunner>(std::move(*images), std::move(paths), pool);
}

}  // namespace brackmoor::media
