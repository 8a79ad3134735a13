// What a saved connection must hold before it is stored or used: the root
// folder every remote path of it stays inside, the fields its kind needs,
// and the refusal of all cloud work while the app lock is engaged.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/records/cloud_config.h"
#include "cloud/records/credential_protection.h"

#include <cstddef>
#include <expected>
#include <string>

namespace brackmoor::cloud {

/// The longest user name of an FTP or SFTP connection, in bytes.
inline constexpr std::size_t kCloudUsernameLimit = 512;

/// effective_root, by the name the cloud operations know it under.
inline std::string effective_cloud_root(const CloudConfig& config) { return effective_root(config); }

/// Whether a connection holds what its kind needs. Dropbox, Google Drive,
/// Box and OneDrive: a token, else TokenRequired. FTP and SFTP, else
/// ServerFieldsRequired: a host of ASCII letters, digits, "-", ".", ":",
/// "[" and "]" only; a user name of 1 to 512 bytes without NUL, line feed
/// or carriage return; a password; an effective root beginning with "/";
/// a port other than 0.
std::expected<void, CloudError> validate_cloud_connection(const CloudConfig& config);

/// AppLocked while `app_locked` says the app lock is engaged. A query that
/// cannot be asked proves nothing, and refuses the same way.
std::expected<void, CloudError> check_cloud_unlocked(const AppLockQuery& app_locked);

}  // namespace brackmoor::cloud
