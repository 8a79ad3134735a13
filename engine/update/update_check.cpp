/*
 * Asks the update server for a signed manifest and turns the answer into the coordinator's state:
 * a release is available, or the install is current. check_for_update claims an operation,
 * run_check does the work and finish_update_operation closes it with the result, good or bad. The
 * body is fetched under a size limit, parsed, verified and its file names checked before its
 * version is compared with the installed one. The coordinator's manifest is replaced after a last
 * look at the cancel watch, so a failed check leaves the stored one as it was.
 */
#include "common/async/offload.h"
#include "common/async/race.h"
#include "engine/update/download_plan.h"
#include "engine/update/update_client.h"
#include "engine/update/update_operations.h"
#include "updates/platform.h"
#include "updates/signed_manifest.h"
#include "updates/stored_update_state.h"
#include "updates/versions.h"

#include <charconv>

namespace brackmoor::engine::update_unit {

namespace check_texts {
constexpr std::string_view kManifestTooLarge = "signed manifest exceeds size limit";
constexpr std::string_view kInvalidManifest = "invalid signed manifest: ";
constexpr std::string_view kUnsafeName = "unsafe update file name";
}  // namespace check_texts

// With platform p, architecture a and family f the result is p-a-f.json, or p-a.json when the
// baseline version does not pass. The family has to fit the rules of is_update_file_name, or
// update_file_url refuses the name.
std::string manifest_file_name(const updates::RuntimeDescriptor& descriptor) {
  if (updates::version_at_least(descriptor.baseline_version)) {
    return std::string(updates::kPlatform) + "-" + std::string(updates::kArchitecture) + "-" +
           descriptor.runtime_family + ".json";
  }
  return std::string(updates::kPlatform) + "-" + std::string(updates::kArchitecture) + ".json";
}

// Either archive may be absent, which passes. One bad name refuses the whole manifest, even if the
// other archive could be used.
std::expected<void, updates::UpdateError> check_archive_file_names(const updates::Manifest& manifest) {
  if (manifest.archive && !is_update_file_name(manifest.archive->file)) {
    return updates::refuse_metadata(check_texts::kUnsafeName);
  }
  if (manifest.delta_archive && !is_update_file_name(manifest.delta_archive->archive.file)) {
    return updates::refuse_metadata(check_texts::kUnsafeName);
  }
  return {};
}

namespace {

// A declared length above the limit; a malformed one is left to the reads.
bool declares_more_than(const common::http::Response& response, std::uint64_t limit) {
  auto length = response.header("content-length");
  if (!length) return false;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), value);
  // A number too big for 64 bits is above any limit, so it counts as too large instead of
  // malformed.
  if (error == std::errc::result_out_of_range) return true;
  // The whole text must be digits: "12x" stops at the x, gives false and leaves the size to be
  // counted while reading.
  return error == std::errc() && end == length->data() + length->size() && value > limit;
}

common::async::Task<std::expected<std::string, updates::UpdateError>> fetch_signed_manifest(const UpdateClient& client,
                                                                                            std::string url,
                                                                                            CancelWatch watch) {
  auto sent_task = send_update_request(client, std::move(url), watch);
  auto sent = co_await std::move(sent_task);
  if (!sent) co_return std::unexpected(sent.error());
  common::http::Response response = std::move(*sent);
  // An early refusal that saves reading the body. The header may be missing or too low, so the
  // loop below counts the real bytes as well.
  if (declares_more_than(response, kMaxSignedManifestBytes)) {
    co_return updates::refuse_metadata(check_texts::kManifestTooLarge);
  }
  std::string body;
  for (;;) {
    auto piece_task = read_update_chunk(client, response, watch);
    auto piece = co_await std::move(piece_task);
    if (!piece) co_return std::unexpected(piece.error());
    // An empty optional marks the end of the body, while an empty string would just add nothing.
    if (!*piece) break;
    // Comparing with the room left avoids overflow in a sum. The subtraction cannot wrap, because
    // body never grows past the limit.
    if ((*piece)->size() > kMaxSignedManifestBytes - body.size()) {
      co_return updates::refuse_metadata(check_texts::kManifestTooLarge);
    }
    body += **piece;
  }
  co_return body;
}

// The total a download of the manifest's release would fetch; none when no
// plan can be made. Planning may hash the whole base release, so it runs on
// the pool and gives way to a cancel.
common::async::Task<std::optional<std::uint64_t>> planned_total(const UpdateCoordinator& coordinator,
                                                                const updates::SignedManifest& manifest,
                                                                CancelWatch watch) {
  // The job carries its own copy of the manifest, so it does not depend on the caller's object if
  // a cancel ends the wait first.
  auto job = [runtime = coordinator.runtime(), manifest]() { return choose_download_plan(manifest, *runtime); };
  auto planning = common::async::offload_unless_lost(coordinator.pool(), std::move(job));
  auto cancel = wait_for_update_cancel(watch);
  auto outcome_task = common::async::detail::first_or_stop(std::move(planning), std::move(cancel));
  auto outcome = co_await std::move(outcome_task);
  // Three layers can each be empty: the race when the cancel won, the pool job, and the plan
  // itself. The caller gets the same answer for all of them.
  if (!outcome || !*outcome || !**outcome) co_return std::nullopt;
  co_return (**outcome)->archive.bytes;
}

common::async::Task<std::expected<CoordinatorState, updates::UpdateError>> run_check(UpdateCoordinator& coordinator,
                                                                                     CancelWatch watch) {
  const updates::UpdateRuntime& runtime = *coordinator.runtime();
  auto url = update_file_url(coordinator.client(), manifest_file_name(runtime.descriptor));
  if (!url) co_return std::unexpected(url.error());
  auto fetch = fetch_signed_manifest(coordinator.client(), std::move(*url), watch);
  auto body = co_await std::move(fetch);
  if (!body) co_return std::unexpected(body.error());
  auto manifest = updates::parse_signed_manifest(*body);
  if (!manifest) {
    co_return std::unexpected(
        updates::UpdateError::invalid_metadata(std::string(check_texts::kInvalidManifest) + manifest.error().text()));
  }
  // Verification comes before the payload's names, version or notes are used for anything.
  if (auto ok = updates::verify_signed_manifest(runtime, *manifest, true); !ok) co_return std::unexpected(ok.error());
  if (auto ok = check_archive_file_names(manifest->payload); !ok) co_return std::unexpected(ok.error());
  auto installed = updates::read_installed_version(runtime);
  if (!installed) co_return std::unexpected(installed.error());
  auto order = compare_versions(manifest->payload.version, *installed);
  if (!order) co_return std::unexpected(order.error());
  if (watch.cancelled()) co_return std::unexpected(updates::UpdateError::cancelled());
  if (*order == std::strong_ordering::greater) {
    auto planning = planned_total(coordinator, *manifest, watch);
    const std::optional<std::uint64_t> total = co_await std::move(planning);
    // A cancel during planning also yields no total, so without this second look it would pass for
    // a release of unknown size.
    if (watch.cancelled()) co_return std::unexpected(updates::UpdateError::cancelled());
    // Version and notes are copied out first because the next step moves the manifest into the
    // coordinator.
    std::string version = manifest->payload.version;
    std::optional<std::string> notes = manifest->payload.notes;
    coordinator.store_checked_manifest(std::move(*manifest));
    mark_update_available(coordinator, std::move(version), std::move(notes), total);
  } else {
    // Equal and older releases both land here: with 1.0.1 installed, a manifest for 1.0.1 or 1.0.0
    // clears any manifest kept from an earlier check.
    coordinator.store_checked_manifest(std::nullopt);
    mark_update_current(coordinator, std::move(*installed));
  }
  co_return coordinator.snapshot();
}

}  // namespace

common::async::Task<std::expected<CoordinatorState, updates::UpdateError>> check_for_update(
    std::shared_ptr<UpdateCoordinator> coordinator) {
  CoordinatorState now = coordinator->snapshot();
  // A Ready update is reported as it stands, without a request and without starting an operation
  // that would change the phase.
  if (now.phase == UpdatePhase::Ready) co_return now;
  auto operation = begin_update_operation(coordinator, UpdatePhase::Checking);
  if (!operation) co_return std::unexpected(operation.error());
  auto steps = run_check(*coordinator, operation->watch());
  auto result = co_await std::move(steps);
  co_return finish_update_operation(*operation, std::move(result));
}

}  // namespace brackmoor::engine::update_unit
