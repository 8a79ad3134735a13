// The two update operations that reach the update origin: the check, which
// fetches and verifies this platform's signed manifest and records whether a
// newer release exists, and the download, which fetches its archive,
// proves it against the signed size and digest and has it staged. Both may
// be abandoned at any wait: the operation's release then puts the earlier
// state back and no partial file stays.
#pragma once

#include "common/async/task.h"
#include "engine/update/update_coordinator.h"
#include "updates/manifest.h"
#include "updates/runtime_descriptor.h"
#include "updates/update_error.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace brackmoor::engine::update_unit {

/// Largest signed manifest read from the origin, in bytes.
inline constexpr std::uint64_t kMaxSignedManifestBytes = 2'097'152;
/// Most archives fetched by one download: the delta, then the full archive.
inline constexpr int kMaxDownloadAttempts = 2;

/// "linux-x64-{runtimeFamily}.json" when the baseline version is at least
/// 0.7.2, else "linux-x64.json".
std::string manifest_file_name(const updates::RuntimeDescriptor& descriptor);

/// InvalidMetadata "unsafe update file name" when the manifest names an
/// archive (full or delta) that breaks the update file name rule.
std::expected<void, updates::UpdateError> check_archive_file_names(const updates::Manifest& manifest);

/// Asks the origin whether a newer release exists. In phase "ready" answers
/// the state and fetches nothing.
common::async::Task<std::expected<CoordinatorState, updates::UpdateError>> check_for_update(
    std::shared_ptr<UpdateCoordinator> coordinator);

/// Fetches, proves and stages the release the last check found.
common::async::Task<std::expected<CoordinatorState, updates::UpdateError>> download_update(
    std::shared_ptr<UpdateCoordinator> coordinator);

/// The download of an operation the caller has registered already ("downloading"):
/// the caller answers the state at once and runs this in the background.
common::async::Task<std::expected<CoordinatorState, updates::UpdateError>> download_registered_update(
    UpdateOperation operation);

}  // namespace brackmoor::engine::update_unit
