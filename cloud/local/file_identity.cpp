// Identities read through open descriptors.
#include "cloud/local/file_identity.h"

#include "cloud/local/local_failures.h"

#include <sys/stat.h>

namespace brackmoor::cloud::local {

// Asks the descriptor, not a path, so a rename in the meantime cannot change which object is
// described.
std::expected<FileKey, CloudError> read_file_key(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return detail::io_failure_now();
  return FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::expected<FileIdentity, CloudError> read_file_identity(int fd) {
  auto key = read_file_key(fd);
  if (!key) return std::unexpected(key.error());
  // The creation time stays empty because same_file_identity rejects a pair in which either side
  // carries one.
  return FileIdentity{key->device, key->inode, std::nullopt};
}

}  // namespace brackmoor::cloud::local
