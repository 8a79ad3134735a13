/*
 * Turns a descriptor, a key file's bytes and two folder paths into one UpdateRuntime, or returns
 * the first error met. Checks on the key and descriptor come before any folder is resolved. The
 * storage path depends only on the data folder and the descriptor, and it is merely computed here;
 * ensure_update_storage creates it later.
 */
#include "updates/update_runtime.h"

#include "updates/digests.h"
#include "updates/payload_paths.h"
#include "updates/platform.h"
#include "updates/real_directory.h"
#include "updates/versions.h"

namespace brackmoor::updates {

std::string update_storage_name(const RuntimeDescriptor& descriptor) {
  // Baseline "0.7.1" gives plain "native", while "0.7.2" adds the family. The family is used as it
  // stands, so it must be checked before the name goes into a path, as build_update_runtime does.
  if (version_at_least(descriptor.baseline_version)) return "native-" + descriptor.runtime_family;
  return "native";
}

std::filesystem::path update_storage_folder(const std::filesystem::path& data_folder,
                                            const RuntimeDescriptor& descriptor) {
  return data_folder / "code-updates" / update_storage_name(descriptor);
}

std::expected<UpdateRuntime, UpdateError> build_update_runtime(const std::filesystem::path& profile,
                                                               const std::filesystem::path& payload,
                                                               RuntimeDescriptor descriptor,
                                                               std::string_view key_file_bytes) {
  auto key = decode_update_trust_key(key_file_bytes);
  if (!key) return std::unexpected(key.error());
  // Strict lower-case digits, as the shell checks the same descriptor: the
  // family names the update storage folder that both programs share.
  if (auto ok = check_sha256_hex(descriptor.runtime_family); !ok) return std::unexpected(ok.error());
  if (auto ok = check_strict_version(descriptor.baseline_version); !ok) {
    return std::unexpected(ok.error());
  }
  if (descriptor.platform != kPlatform || descriptor.architecture != kArchitecture) {
    return std::unexpected(UpdateError::incompatible());
  }
  if (auto ok = check_inventory_path(descriptor.baseline_files, true); !ok) {
    return std::unexpected(ok.error());
  }
  if (descriptor.baseline_agent) {
    if (auto ok = check_baseline_agent(*descriptor.baseline_agent, descriptor.baseline_files);
        !ok) {
      return std::unexpected(ok.error());
    }
  }
  // First step that may create a folder, so a rejected key or descriptor leaves no new profile
  // folder behind.
  auto data_folder = ensure_real_directory_root(profile, true);
  if (!data_folder) return std::unexpected(data_folder.error());
  std::filesystem::path storage = update_storage_folder(*data_folder, descriptor);
  auto payload_folder = ensure_real_directory_root(payload, false);
  if (!payload_folder) return std::unexpected(payload_folder.error());
  // The storage path has to be computed before this line, because data_folder and descriptor are
  // moved from here.
  return UpdateRuntime{std::move(*data_folder), std::move(storage), std::move(*payload_folder),
                       std::move(descriptor), *key};
}

}  // namespace brackmoor::updates
