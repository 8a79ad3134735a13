// The update context built once at start-up and handed to every update
// operation: the data folder, the update storage folder named after the
// installed runtime's family, the payload folder, the descriptor and the
// pinned trust key.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "updates/runtime_descriptor.h"
#include "updates/trust_key.h"
#include "updates/update_error.h"

namespace brackmoor::updates {

/// The update context; immutable once built.
struct UpdateRuntime {
  std::filesystem::path data_folder;  ///< the user's data (profile) folder, every part real
  std::filesystem::path update_storage_folder;  ///< data / "code-updates" / storage name
  std::filesystem::path payload_folder;         ///< the installed runtime's "payload" folder
  RuntimeDescriptor descriptor;                 ///< the installed runtime's descriptor
  Ed25519PublicKey trust_key{};                 ///< the update trust key
};

/// "native-{runtimeFamily}" when the baseline version is at least 0.7.2, else "native".
std::string update_storage_name(const RuntimeDescriptor& descriptor);

/// data_folder / "code-updates" / update_storage_name(descriptor).
std::filesystem::path update_storage_folder(const std::filesystem::path& data_folder,
                                            const RuntimeDescriptor& descriptor);

/// Builds the engine's update context, checking in this order: the trust
/// key, the family digest, the strict version, the platform and
/// architecture, the file list (runtime form), the baseline agent; then
/// resolves the profile folder (created when missing), names the storage
/// folder (not created) and resolves the payload folder (never created).
std::expected<UpdateRuntime, UpdateError> build_update_runtime(const std::filesystem::path& profile,
                                                               const std::filesystem::path& payload,
                                                               RuntimeDescriptor descriptor,
                                                               std::string_view key_file_bytes);

}  // namespace brackmoor::updates
