// Managed worktree records: one compact JSON file per worktree under the
// local history folder's "worktree-records", the repository key of a
// project, and whether a working folder is the checkout of a managed
// worktree of the project.
#pragma once

#include "app-core/core/chat_workspace.h"
#include "common/errors/core_error.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::engine::local_history_unit {

namespace bj = boost::json;
namespace fs = std::filesystem;
using common::Result;
using common::Status;

inline constexpr const char* kInvalidWorktreeIdText = "Invalid managed worktree ID.";
inline constexpr const char* kWorktreeNotFoundText = "Managed worktree not found.";
inline constexpr const char* kWorktreeMetadataInvalidText = "Managed worktree metadata is invalid.";
inline constexpr const char* kInvalidWorktreeRecordText = "Invalid worktree record.";
inline constexpr const char* kInvalidCheckoutPathText = "Invalid managed checkout path.";
inline constexpr const char* kCheckoutOfAnotherProjectText = "This checkout does not belong to the current project.";

/// Largest record file read.
inline constexpr std::uint64_t kMaxWorktreeRecordBytes = 131'072;
inline constexpr const char* kWorktreeRecordsFolder = "worktree-records";
inline constexpr const char* kCheckoutsFolder = "checkouts";
/// A worktree's branch: this prefix and its id.
inline constexpr const char* kWorktreeBranchPrefix = "wh-";

/// The lower-case hex SHA-256 of the project id, one NUL byte and the folder.
std::string project_repo_key(std::string_view project_id, std::string_view folder);

/// The record's "repoKey" in lower case (it names a folder, and an
/// upper-case key would name another); none when it is not a text.
std::optional<std::string> checkout_repo_key(const bj::object& record);

/// The checkout folder of worktree `id` under the local history folder `root`.
fs::path worktree_checkout_path(const fs::path& root, std::string_view id);

/// "worktree-records/<id>.json" under `root`; the id must be a UUID text.
Result<fs::path> worktree_record_path(const fs::path& root, std::string_view id);

/// The record of `id` as read, once its id, branch, repository key and
/// checkout path check out.
Result<bj::object> load_worktree_record(const fs::path& root, std::string_view id);

/// Writes `record` (its members in their order) as compact JSON, 0600.
Status save_worktree_record(const fs::path& root, const bj::object& record);

/// The record of the managed worktree whose checkout the project's working
/// folder is; none for an ordinary project folder.
Result<std::optional<bj::object>> load_managed_checkout(const fs::path& root, const core::ProjectRef& project);

/// RFC 3339 in UTC with "+00:00" and the fewest of 0, 3, 6 or 9 fraction
/// digits that hold `at`.
std::string worktree_created_at(std::chrono::system_clock::time_point at);

}  // namespace brackmoor::engine::local_history_unit
