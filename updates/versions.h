// Release versions and the names derived from them: strict numeric
// versions, the storage threshold test, release folder names and archive
// file names.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "updates/update_error.h"

namespace brackmoor::updates {

/// Longest release folder name and archive file name, in bytes.
inline constexpr std::size_t kMaxReleaseNameBytes = 160;

/// Requires major.minor.patch, each an unsigned 64-bit decimal without
/// leading zeros: "version must be strict numeric semver".
std::expected<void, UpdateError> check_strict_version(std::string_view version);

/// True when the numeric parts of `version` compare at least equal to 0.7.2
/// (parts that are not numbers are skipped; a shorter prefix is lower).
bool version_at_least(std::string_view version);

/// A release folder name: 1 to 160 bytes of A-Z a-z 0-9 . _ -, neither "."
/// nor ".."; otherwise "invalid release pointer".
std::expected<void, UpdateError> check_release_name(std::string_view name);

/// A pointer's version and folder against the version of the signed
/// manifest it carries: the folder must begin with "{version}-".
std::expected<void, UpdateError> check_release_pointer(std::string_view version,
                                                       std::string_view directory,
                                                       std::string_view manifest_version);

/// True for an archive file name: 4 to 160 bytes of A-Z a-z 0-9 . _ -,
/// ending in ".zip".
bool is_zip_descriptor_name(std::string_view name);

}  // namespace brackmoor::updates
