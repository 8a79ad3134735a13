// The six kinds of cloud storage a connection names: three HTTP drives with
// an access token, OneDrive through Microsoft Graph, and FTP/FTPS and SFTP
// servers with a host, port, user name and password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brackmoor::cloud {

/// The kinds in their fixed order; the JSON form is the lower-case name.
enum class CloudKind : std::uint8_t {
  Dropbox,
  Gdrive,
  Box,
  Onedrive,
  Ftp,  ///< FTPS when the connection is secure
  Sftp,
};

inline constexpr std::size_t kCloudKinds = 6;

/// "dropbox", "gdrive", "box", "onedrive", "ftp", "sftp".
std::string_view cloud_kind_name(CloudKind kind) noexcept;
/// The kind named exactly (case included) by `name`; none for any other text.
std::optional<CloudKind> parse_cloud_kind(std::string_view name) noexcept;
/// The root folder a connection of `kind` uses when its own root is empty:
/// "" for Dropbox, "root" for Google Drive and OneDrive, "0" for Box, "/"
/// for FTP and SFTP.
std::string_view default_cloud_root(CloudKind kind) noexcept;
/// The port a connection of `kind` is saved with when none is given: 21 for
/// FTP, 22 for SFTP, 0 for the HTTP kinds.
std::uint16_t default_cloud_port(CloudKind kind) noexcept;

}  // namespace brackmoor::cloud
