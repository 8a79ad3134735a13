// Verification of installed files against their signed lists: a whole
// payload folder, the walk that lists it, and the agent program. Nothing on
// disk is changed, whatever the outcome.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "updates/file_record.h"
#include "updates/update_error.h"

namespace brackmoor::updates {

/// Most files the payload walk lists before it gives up.
inline constexpr std::size_t kMaxPayloadFiles = 4'096;

/// One file found by the payload walk.
struct PayloadFile {
  std::string relative;        ///< payload path: components joined with "/"
  std::filesystem::path path;  ///< full path of the file
};

/// Requires `folder` to hold exactly the files of `files`, with their sizes
/// and digests. Every call reads and hashes every file.
std::expected<void, UpdateError> verify_directory_against_records(
    const std::filesystem::path& folder, const FileRecordMap& files);

/// Walks `folder` depth first and appends every file below it to `list`,
/// with its path relative to `root`. Links are refused, payload paths must
/// be safe with the runtime groups, and at most 4,096 files are listed.
std::expected<void, UpdateError> check_safe_relative_path(const std::filesystem::path& root,
                                                          const std::filesystem::path& folder,
                                                          std::vector<PayloadFile>& list);

/// Requires the agent program at `path` to be a regular executable file
/// (owner execute bit) matching its record, which must be marked executable.
std::expected<void, UpdateError> verify_agent_file(const std::filesystem::path& path,
                                                   const FileRecord& record);

}  // namespace brackmoor::updates
