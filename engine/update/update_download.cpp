#include "common/async/guarded.h"
#include "common/async/offload.h"
#include "common/async/race.h"
#include "common/crypto/crypto.h"
#include "engine/update/download_files.h"
#include "engine/update/download_plan.h"
#include "engine/update/update_client.h"
#include "engine/update/update_operations.h"
#include "updates/stored_update_state.h"

#include <charconv>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

namespace brackmoor::engine::update_unit {

namespace download_texts {
constexpr std::string_view kCheckFirst = "Check for an update first.";
constexpr std::string_view kPlanningStopped = "Update planning stopped.";
constexpr std::string_view kStagingStopped = "Update staging stopped.";
constexpr std::string_view kLengthMismatch = "download length does not match signed metadata";
constexpr std::string_view kExceedsSize = "download exceeds signed size";
constexpr std::string_view kVerification = "download failed signed size/hash verification";
}  // namespace download_texts

namespace {

using DownloadResult = std::expected<CoordinatorState, updates::UpdateError>;
using StagedRelease = std::expected<std::filesystem::path, updates::UpdateError>;

std::unexpected<updates::UpdateError> network_refusal(std::string_view text) {
  return std::unexpected(updates::UpdateError::network(std::string(text)));
}

std::unexpected<updates::UpdateError> download_cancelled() {
  return std::unexpected(updates::UpdateError::cancelled());
}

// A declared body length other than the signed size; none declared passes.
bool declares_other_length(const common::http::Response& response, std::uint64_t signed_bytes) {
  auto length = response.header("content-length");
  if (!length) return false;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
  if (error != std::errc() || end != length->data() + length->size()) return true;
  return value != signed_bytes;
}

// The SHA-256 of the archive as it arrives, taken on a thread of its own so
// that the next pieces are read, written and reported meanwhile. Pieces are
// handed over whole; the one adding waits only while this much is queued.
// Without a thread, each piece is hashed as it is added.
class ArrivingHash {
 public:
  static constexpr std::size_t kQueuedBytes = 16 * 1024 * 1024;

  ArrivingHash() {
    try {
      worker_ = std::thread([this] { hash_pieces(); });
    } catch (const std::system_error&) {
    }
  }
  ArrivingHash(const ArrivingHash&) = delete;
  ArrivingHash& operator=(const ArrivingHash&) = delete;
  ~ArrivingHash() { end(true); }

  void add(std::string piece) {
    if (!worker_.joinable()) {
      hasher_.update(piece);
      return;
    }
    bool wake = false;
    {
      auto pieces = pieces_.lock();
      pieces.wait(room_, [](const Pieces& now) { return now.queued_bytes < kQueuedBytes; });
      pieces->queued_bytes += piece.size();
      pieces->queue.push_back(std::move(piece));
      wake = std::exchange(pieces->idle, false);
    }
    if (wake) filled_.notify_one();
  }

  std::string finish_hex() {
    end(false);
    return hasher_.finish_hex();
  }

 private:
  void hash_pieces() {
    for (;;) {
      std::string piece;
      {
        auto pieces = pieces_.lock();
        // Idle while nothing is queued and the end is not yet asked for.
        pieces.wait(filled_, [](Pieces& now) {
          if (!now.queue.empty() || now.ending) return true;
          now.idle = true;
          return false;
        });
        if (pieces->queue.empty() || pieces->abandoned) return;
        piece = std::move(pieces->queue.front());
        pieces->queue.pop_front();
      }
      hasher_.update(piece);
      auto pieces = pieces_.lock();
      pieces->queued_bytes -= piece.size();
      room_.notify_one();
    }
  }

  // Lets the worker hash what is queued (or drop it, when `abandon`), then joins it.
  void end(bool abandon) {
    if (!worker_.joinable()) return;
    {
      auto pieces = pieces_.lock_even_if_poisoned();
      pieces->ending = true;
      pieces->abandoned = abandon;
      pieces->idle = false;
    }
    filled_.notify_one();
    worker_.join();
  }

  // What the one adding and the worker share.
  struct Pieces {
    std::deque<std::string> queue;
    std::size_t queued_bytes = 0;
    bool idle = false;
    bool ending = false;
    bool abandoned = false;
  };

  common::crypto::Sha256 hasher_;
  common::async::Guarded<Pieces> pieces_;
  std::condition_variable filled_;  ///< with `pieces_`: a piece is queued or the end asked for
  std::condition_variable room_;    ///< with `pieces_`: the queue has room
  std::thread worker_;
};

// Runs `job` on the pool, giving way to the operation's cancel: none when the
// cancel came first, an empty optional inside when the job was lost. The job
// runs on to its end either way and owns everything it touches.
template <class Job>
common::async::Task<std::optional<std::optional<std::invoke_result_t<Job>>>> offload_or_cancel(
    common::async::BlockingPool& pool, Job job, CancelWatch watch) {
  auto work = common::async::offload_unless_lost(pool, std::move(job));
  auto cancel = wait_for_update_cancel(std::move(watch));
  auto awaited_task = common::async::detail::first_or_stop(std::move(work), std::move(cancel));
  co_return co_await std::move(awaited_task);
}

// Fetches the plan's archive into a partial file and publishes it: the
// artifact, or the failure (the partial file is gone by then).
common::async::Task<std::expected<DownloadedArtifact, updates::UpdateError>> fetch_archive(
    UpdateCoordinator& coordinator, const DownloadPlan& plan, const CancelWatch& watch) {
  const updates::UpdateRuntime& runtime = *coordinator.runtime();
  auto record = select_archive_record(plan, runtime);
  if (!record) co_return std::unexpected(record.error());
  auto url = update_file_url(coordinator.client(), record->file);
  if (!url) co_return std::unexpected(url.error());
  auto downloads = updates::update_downloads_folder(runtime);
  if (!downloads) co_return std::unexpected(downloads.error());
  if (watch.cancelled()) co_return download_cancelled();
  auto sent_task = send_update_request(coordinator.client(), std::move(*url), watch);
  auto sent = co_await std::move(sent_task);
  if (!sent) co_return std::unexpected(sent.error());
  common::http::Response response = std::move(*sent);
  if (declares_other_length(response, record->bytes)) co_return network_refusal(download_texts::kLengthMismatch);
  const std::string stem = download_stem(plan);
  auto partial = open_partial_download(*downloads / partial_download_name(stem));
  if (!partial) co_return std::unexpected(partial.error());
  record_download_progress(coordinator, 0, record->bytes);
  ArrivingHash hash;
  std::uint64_t received = 0;
  const std::uint64_t signed_bytes = record->bytes;
  const UpdateBodySink take = [&](std::string& bytes) -> std::expected<void, updates::UpdateError> {
    if (bytes.size() > signed_bytes - received) return network_refusal(download_texts::kExceedsSize);
    if (auto written = write_partial_download(*partial, bytes); !written) return std::unexpected(written.error());
    received += bytes.size();
    hash.add(std::move(bytes));
    record_download_progress(coordinator, received, signed_bytes);
    return {};
  };
  auto body_task = read_update_body(coordinator.client(), response, watch, take);
  auto body = co_await std::move(body_task);
  if (!body) co_return std::unexpected(body.error());
  if (received != record->bytes || hash.finish_hex() != record->sha256) {
    co_return network_refusal(download_texts::kVerification);
  }
  auto artifact = finish_partial_download(std::move(*partial), *downloads / published_download_name(stem), plan);
  if (!artifact) co_return std::unexpected(artifact.error());
  record_download_progress(coordinator, received, record->bytes);
  co_return std::move(*artifact);
}

common::async::Task<DownloadResult> run_download(UpdateCoordinator& coordinator, CancelWatch watch) {
  const std::optional<updates::SignedManifest> manifest = coordinator.checked_manifest();
  if (!manifest) co_return updates::refuse_metadata(download_texts::kCheckFirst);
  const std::shared_ptr<const updates::UpdateRuntime> runtime = coordinator.runtime();
  auto planning_job = [runtime, manifest = *manifest]() { return choose_download_plan(manifest, *runtime); };
  auto planning = offload_or_cancel(coordinator.pool(), std::move(planning_job), watch);
  auto planned = co_await std::move(planning);
  if (!planned) co_return download_cancelled();
  if (!*planned) co_return updates::refuse_metadata(download_texts::kPlanningStopped);
  if (!**planned) co_return std::unexpected((**planned).error());
  DownloadPlan plan = std::move(***planned);

  for (int attempt = 0; attempt < kMaxDownloadAttempts; ++attempt) {
    if (watch.cancelled()) co_return download_cancelled();
    begin_download_progress(coordinator, plan.archive.bytes);
    auto fetching = fetch_archive(coordinator, plan, watch);
    auto artifact = co_await std::move(fetching);
    if (!artifact) co_return std::unexpected(artifact.error());

    // The job owns the archive: it is removed once the staging returns,
    // also when this task has given up waiting for it.
    auto staging_job = [runtime, flag = watch.flag, held = std::move(*artifact)]() mutable -> StagedRelease {
      StagedRelease staged = stage_downloaded_artifact(held, *runtime, *flag);
      held.remove();
      return staged;
    };
    auto staging = offload_or_cancel(coordinator.pool(), std::move(staging_job), watch);
    auto outcome = co_await std::move(staging);
    if (!outcome) co_return download_cancelled();
    if (!*outcome) co_return updates::refuse_metadata(download_texts::kStagingStopped);
    StagedRelease staged = std::move(**outcome);
    if (!staged) {
      if (staged.error().kind() == updates::UpdateErrorKind::DeltaBaseMismatch && plan.delta && attempt == 0) {
        auto full = plan_full_download(*manifest);
        if (!full) co_return std::unexpected(full.error());
        plan = std::move(*full);
        continue;
      }
      co_return std::unexpected(staged.error());
    }
    if (watch.cancelled()) co_return download_cancelled();
    coordinator.store_download_path(std::move(*staged));
    mark_download_complete(coordinator);
    co_return coordinator.snapshot();
  }
  // The second attempt is always a full one, which never falls back.
  co_return std::unexpected(updates::UpdateError::delta_base_mismatch());
}

}  // namespace

common::async::Task<std::expected<CoordinatorState, updates::UpdateError>> download_update(
    std::shared_ptr<UpdateCoordinator> coordinator) {
  auto operation = begin_update_operation(coordinator, UpdatePhase::Downloading);
  if (!operation) co_return std::unexpected(operation.error());
  auto downloading = download_registered_update(std::move(*operation));
  co_return co_await std::move(downloading);
}

common::async::Task<std::expected<CoordinatorState, updates::UpdateError>> download_registered_update(
    UpdateOperation operation) {
  auto steps = run_download(operation.coordinator(), operation.watch());
  auto result = co_await std::move(steps);
  co_return finish_update_operation(operation, std::move(result));
}

}  // namespace brackmoor::engine::update_unit
