// One line of a machine-readable folder listing (MLSD, RFC 3659): facts of
// the form key=value separated by ";", then the entry's name. The client
// reads no other listing style.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::cloud::ftp {

enum class FtpEntryKind { File, Directory, Symlink };

struct FtpPermissionSet {
  bool read = true;
  bool write = true;
  bool execute = true;
  friend bool operator==(const FtpPermissionSet&, const FtpPermissionSet&) = default;
};

struct FtpPermissions {
  FtpPermissionSet owner;
  FtpPermissionSet group;
  FtpPermissionSet others;
  friend bool operator==(const FtpPermissions&, const FtpPermissions&) = default;
};

/// One entry of a folder listing; a fact the line lacks keeps its default.
struct FtpListEntry {
  std::string name;
  FtpEntryKind kind = FtpEntryKind::File;
  /// A link's target; listing lines carry none, so it stays empty.
  std::string link_target;
  std::uint64_t size = 0;
  /// Whole seconds since 1970-01-01T00:00:00Z; 0 when not given, and for a
  /// time before 1970.
  std::uint64_t modified = 0;
  std::optional<std::uint32_t> owner_id;
  std::optional<std::uint32_t> group_id;
  FtpPermissions permissions;
};

/// Why a line was refused: a bad type or mode fact, modify fact or size fact.
enum class FactLineError { Syntax, Date, Size };

/// Parses one listing line, given without its line end.
std::expected<FtpListEntry, FactLineError> parse_fact_line(std::string_view line);
/// Whether the line's type fact names the listed folder itself or its
/// parent (RFC 3659's "cdir" and "pdir"), which the listings skip.
bool names_listed_folder(std::string_view line);

}  // namespace brackmoor::cloud::ftp
