// The evidence folder and the file name of one result.
#include "records/storage/storage_checks.h"
#include "records/tool_evidence/tool_evidence_files.h"
#include "records/tool_evidence/tool_evidence_store.h"

#include <sys/stat.h>

#include <cerrno>

namespace brackmoor::records {
namespace {

namespace fs = std::filesystem;
using common::os::EntryKind;

constexpr std::size_t kToolEvidenceIdLength = 36;

std::string evidence_os_text(const std::error_code& error) { return common::os::describe_error(error); }

}  // namespace

common::Result<common::os::UniqueFd> ensure_tool_evidence_directory(const fs::path& folder, bool& entry_synced) {
  const fs::path parent = folder.parent_path();
  if (parent.empty() || parent == folder)
    return std::unexpected(common::CoreError::storage(std::string(kToolEvidenceNoParentText)));
  if (auto checked = ensure_storage_directory(parent); !checked) return std::unexpected(checked.error());

  auto kind = common::os::entry_kind(folder);
  if (!kind) return std::unexpected(common::CoreError::storage(evidence_os_text(kind.error())));
  bool created = false;
  if (*kind == EntryKind::Missing) {
    if (::mkdir(folder.c_str(), 0700) != 0) {
      // Another process may have made it meanwhile; the check below judges it.
      if (errno != EEXIST) return std::unexpected(common::CoreError::storage(common::os::describe_errno(errno)));
    } else {
      created = true;
    }
  } else if (*kind != EntryKind::Directory) {
    return std::unexpected(common::CoreError::storage(std::string(kToolEvidenceNotRealDirectoryText)));
  }

  kind = common::os::entry_kind(folder);
  if (!kind) return std::unexpected(common::CoreError::storage(evidence_os_text(kind.error())));
  if (*kind != EntryKind::Directory)
    return std::unexpected(common::CoreError::storage(std::string(kToolEvidenceNotRealDirectoryText)));

  auto opened = common::os::open_directory(folder);
  if (!opened) {
    // Swapped for a link or a file since the check.
    if (opened.error().value() == ELOOP || opened.error().value() == ENOTDIR) {
      return std::unexpected(common::CoreError::storage(std::string(kToolEvidenceNotRealDirectoryText)));
    }
    return std::unexpected(common::CoreError::storage(evidence_os_text(opened.error())));
  }
  // The umask may have taken more than group and other bits.
  if (created && ::fchmod(opened->get(), 0700) != 0)
    return std::unexpected(common::CoreError::storage(common::os::describe_errno(errno)));
  if (!entry_synced) {
    // The folder's own entry must be on disk before a result stored in it
    // is acknowledged, also when an earlier run made it and then failed.
    if (auto synced = common::os::sync_directory(parent); !synced) {
      return std::unexpected(common::CoreError::storage(evidence_os_text(synced.error())));
    }
    entry_synced = true;
  }
  return std::move(*opened);
}

common::Result<fs::path> tool_evidence_path(const fs::path& folder, std::string_view id) {
  if (id.size() != kToolEvidenceIdLength)
    return std::unexpected(common::CoreError::storage(std::string(kInvalidToolResultReferenceText)));
  for (const char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-')
      return std::unexpected(common::CoreError::storage(std::string(kInvalidToolResultReferenceText)));
  }
  std::string name(id);
  name += ".json";
  return folder / name;
}

}  // namespace brackmoor::records
