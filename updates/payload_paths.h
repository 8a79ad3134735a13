// Rules for the relative paths that update data names: payload paths inside
// a runtime, file lists, and paths resolved under an extraction root. A path
// that breaks a rule is refused, never repaired.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "updates/file_record.h"
#include "updates/update_error.h"

namespace brackmoor::updates {

namespace fs = std::filesystem;

/// The payload groups an update manifest may name.
inline constexpr std::array<std::string_view, 4> kManifestGroups{"frontend", "data", "skills",
                                                                 "agent"};
/// The payload groups of an installed runtime, in their order.
inline constexpr std::array<std::string_view, 6> kRuntimeGroups{"frontend", "data", "skills",
                                                                "agent",    "host", "trust"};

/// Longest payload path, in bytes.
inline constexpr std::size_t kMaxPayloadPathBytes = 240;
/// Most entries in one file list.
inline constexpr std::size_t kMaxInventoryFiles = 4'096;
/// Byte total allowed for a manifest's file list.
inline constexpr std::uint64_t kManifestInventoryByteLimit = 1'073'741'824;
/// Byte total allowed for the installed runtime's file list.
inline constexpr std::uint64_t kRuntimeInventoryByteLimit = 4'294'967'296;

/// True when `path` is a safe payload path whose first component is one of `groups`.
bool is_safe_payload_path(std::string_view path, std::span<const std::string_view> groups);

/// Checks a whole file list: count, safe and case-distinct paths, digests
/// and byte total. `runtime_form` selects the runtime groups and the 4 GiB
/// limit; otherwise the manifest groups and 1 GiB.
std::expected<void, UpdateError> check_inventory_path(const FileRecordMap& files,
                                                      bool runtime_form);

/// `root` joined with the plain names of `relative` ("/" and "\" both
/// separate); UnsafeArchive for a leading separator, a leading ".", a "..",
/// or a result outside `root`.
std::expected<fs::path, UpdateError> resolve_extraction_path(const fs::path& root,
                                                             std::string_view relative);

/// Which walk turns a relative path into text; it decides the message for a
/// component that is not valid UTF-8.
enum class PathWalk {
  Payload,  ///< "non-UTF8 payload path"
  Backup,   ///< "invalid backup path"
};

/// One text per component of `relative`: a name gives itself, the root
/// gives "\", "." and ".." give themselves.
std::expected<std::vector<std::string>, UpdateError> relative_path_text(const fs::path& relative,
                                                                        PathWalk walk);

/// The texts of relative_path_text joined with "/".
std::expected<std::string, UpdateError> joined_relative_path_text(const fs::path& relative,
                                                                  PathWalk walk);

}  // namespace brackmoor::updates
