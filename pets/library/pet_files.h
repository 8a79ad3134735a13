// Pet files: the safe form of paths inside a pet, the walk that resolves
// one inside a pet folder without passing a link, the bounded reader that
// proves it read the file it looked at, and the two ways a library file is
// written, both through common/os's owned-file layer.
#pragma once

#include "common/os/owned_file.h"
#include "pets/library/pet_library_error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace brackmoor::pets {

namespace fs = std::filesystem;

/// The longest relative path inside a pet, in bytes.
inline constexpr std::size_t kMaxPetPathBytes = 240;

inline constexpr std::string_view kUnsafeSpritePathText = "Unsafe sprite sheet path.";
inline constexpr std::string_view kPetFolderLinkText = "Pet folder must not be a link or reparse point.";
inline constexpr std::string_view kPetFileLinkText = "Pet files must not contain links or reparse points.";
inline constexpr std::string_view kPetComponentText = "Pet path component is not a directory.";
inline constexpr std::string_view kPetRegularFileText = "Pet files must be regular files.";
inline constexpr std::string_view kPetFileLimitText = "Pet files must be regular files within the size limit.";

/// 1-240 bytes, no "\", NUL or ":", not absolute, and every "/"-separated
/// component a plain name that ends in neither a space nor a full stop.
bool is_safe_pet_path(std::string_view path);

/// The full path of the regular file `relative` names inside `folder`,
/// every component looked at without following links.
PetResult<fs::path> resolve_pet_file(const fs::path& folder, std::string_view relative);

/// A directory that is not a link; a file-kind error when the path cannot
/// be looked at (a missing path included).
PetResult<bool> is_regular_directory(const fs::path& path);

/// Whether `path` still names the open file `fd` (device and inode), not
/// following a final link.
PetResult<bool> is_same_file(const fs::path& path, int fd);

/// The bytes of a regular file of at most `limit` bytes, opened without
/// following a link and proven to be the file that was looked at.
PetResult<std::string> read_pet_file(const fs::path& path, std::uint64_t limit);

/// Creates `name` in the opened folder as a new file holding `bytes`,
/// flushed; a name already taken fails. Answers the new file's identity.
PetResult<common::os::ObjectKey> write_new_pet_file(int dir_fd, const std::string& name, std::string_view bytes);

/// Replaces `name` in the opened folder by a whole new file holding
/// `bytes`: written under "<uuid>.tmp" beside it, flushed and renamed over
/// it. A failure leaves the old file as it was and no temporary file.
PetResult<common::os::ObjectKey> replace_library_file(int dir_fd, const std::string& name, std::string_view bytes);

#ifdef BRACKMOOR_FAULT_INJECTION
/// Answers an error to fail the publishing of the library file `name`
/// (the sprite sheet, pet.json, index.json) before its rename; a clear
/// error lets it go on.
using PetWriteFault = std::function<std::error_code(std::string_view name)>;

/// Installs a fault for the calling thread while it lives.
class ScopedPetWriteFault {
 public:
  explicit ScopedPetWriteFault(PetWriteFault fault);
  ~ScopedPetWriteFault();
  ScopedPetWriteFault(const ScopedPetWriteFault&) = delete;
  ScopedPetWriteFault& operator=(const ScopedPetWriteFault&) = delete;

 private:
  PetWriteFault previous_;
};
#endif

}  // namespace brackmoor::pets
