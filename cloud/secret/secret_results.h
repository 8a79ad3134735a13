// The JSON results of the secret actions on FTPS, SFTP and SSH
// connections, their keys in the order the callers read them.
#pragma once

#include "cloud/ftp/fact_line.h"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace brackmoor::cloud::secret {

/// The messages of a passed "test".
inline constexpr char kSshTestMessage[] = "SSH authentication and pinned host fingerprint verified.";
inline constexpr char kFtpsTestMessage[] = "FTPS authentication and TLS certificate verified.";

/// What a listed entry is, as its "type" says.
enum class SecretEntryType { Directory, Symlink, File };

/// {"name", "size" (null when unknown), "type"}.
boost::json::object secret_entry_json(std::string_view name, std::optional<std::uint64_t> size, SecretEntryType type);
/// The entry objects of the first `count` records, in their order.
boost::json::array ftp_entries_json(std::span<const ftp::FtpListEntry> entries, std::size_t count);
/// {"entries", "truncated"}.
boost::json::object secret_list_result(boost::json::array entries, bool truncated);
/// {"remotePath", "bytes"} of a download or an upload.
boost::json::object secret_copy_result(std::string_view remote_path, std::uint64_t bytes);

}  // namespace brackmoor::cloud::secret
