#include "cloud/store/connection_checks.h"

#include "cloud/records/cloud_kind.h"
#include "cloud/records/content_checks.h"

#include <algorithm>

namespace brackmoor::cloud {

namespace {

bool checks_is_host_char(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '[' || c == ']';
}

bool checks_server_fields_usable(const CloudConfig& config) {
  return !config.host.empty() && std::ranges::all_of(config.host, checks_is_host_char) && !config.username.empty() &&
         is_bounded_line_text(config.username, kCloudUsernameLimit) && !config.password.empty() &&
         effective_root(config).starts_with('/') && config.port != 0;
}

}  // namespace

std::expected<void, CloudError> validate_cloud_connection(const CloudConfig& config) {
  switch (config.type) {
    case CloudKind::Dropbox:
    case CloudKind::Gdrive:
    case CloudKind::Box:
    case CloudKind::Onedrive:
      if (config.token.empty()) return std::unexpected(CloudErrorKind::TokenRequired);
      return {};
    case CloudKind::Ftp:
    case CloudKind::Sftp:
      if (!checks_server_fields_usable(config)) return std::unexpected(CloudErrorKind::ServerFieldsRequired);
      return {};
  }
  // No kind of the six: no provider was chosen.
  return std::unexpected(CloudErrorKind::ConnectionNameRequired);
}

std::expected<void, CloudError> check_cloud_unlocked(const AppLockQuery& app_locked) {
  if (!app_locked || app_locked()) return std::unexpected(CloudErrorKind::AppLocked);
  return {};
}

}  // namespace brackmoor::cloud
