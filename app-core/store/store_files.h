// The workspace store's files in the data folder and the steps that write
// them: workspace.json (the whole workspace), settings.json (the named
// settings), their .bak copies, persist-intent.json while a save runs, and
// recovery copies of files that could not be read.
#pragma once

#include "common/errors/core_error.h"
#include "common/os/files.h"

#include <atomic>
#include <expected>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brackmoor::core {

inline constexpr std::string_view kWorkspaceFile = "workspace.json";
inline constexpr std::string_view kSettingsFile = "settings.json";
inline constexpr std::string_view kWorkspaceBackup = "workspace.json.bak";
inline constexpr std::string_view kSettingsBackup = "settings.json.bak";
inline constexpr std::string_view kPersistIntentFile = "persist-intent.json";

/// Replaces `path` with `bytes` through "<uuid>.tmp" beside it, flushed and
/// renamed over it; with `backup` (a name in the same folder) the previous
/// file is kept there first. Blocking. Failures are Storage errors carrying
/// the I/O error's text.
std::expected<void, common::CoreError> write_file_atomically(const std::filesystem::path& path,
                                                            std::string_view bytes,
                                                            const std::optional<std::filesystem::path>& backup = {});

/// The largest workspace.json or settings.json the store reads.
inline constexpr std::uint64_t kStoreFileLimit = 2ULL * 1024 * 1024 * 1024;

/// What one save did.
struct StoreSaved {};
/// workspace.json holds the new document; settings.json does not.
struct StoreSettingsNotSaved {
  std::string text;
};
/// The save failed and workspace.json still holds the previous document.
struct StoreSaveFailed {
  std::string text;
};
/// The save failed and whether the new workspace.json is in place is not certain.
struct StoreSaveUnconfirmed {
  std::string text;
};
/// The save stopped between its steps; persist-intent.json stays.
struct StoreSaveInterrupted {};

using StoreSaveOutcome =
    std::variant<StoreSaved, StoreSettingsNotSaved, StoreSaveFailed, StoreSaveUnconfirmed, StoreSaveInterrupted>;

/// The steps of a save, in order.
enum class StoreSaveStep { Intent, Workspace, Settings, Finish };

/// What the store knows of settings.json since its own last whole save: the
/// text it wrote there and the file that text went to. Most saves change the
/// workspace but not the named settings; while settings.json is still that
/// file and the new text is the same, such a save writes workspace.json alone
/// (both files then still agree, so no intent mark is needed). One memo per
/// data folder, kept by its core for the life of the engine.
struct SettingsFileMemo {
  std::mutex mutex;
  /// The text last written and verified; absent until a whole save succeeds.
  std::optional<std::string> text;
  /// The identity, size and times of settings.json right after that save.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
};

/// Optional hooks into a save, for shutdown and for tests, and the memo of
/// the folder's settings.json.
struct StoreSaveControl {
  /// When set before a step, the save stops there as interrupted.
  const std::atomic<bool>* stop = nullptr;
  /// Called before each step.
  std::function<void(StoreSaveStep)> before_step;
  /// Lets a save whose settings text is unchanged skip settings.json.
  SettingsFileMemo* settings_memo = nullptr;
};

/// Writes both documents in the store's order: the intent file, workspace.json
/// (old copy kept as .bak) and its verification, settings.json (old copy kept
/// as .bak) and its verification, then the intent file is removed. With a
/// memo that still holds for settings.json and the same settings text, only
/// workspace.json and its verification. Blocking.
StoreSaveOutcome save_store_documents(const std::filesystem::path& data_dir, std::string_view workspace_json,
                                      std::string_view settings_json, std::optional<std::int64_t> changed_at_ms,
                                      const StoreSaveControl& control = {});
/// The same with workspace.json's text made while it is written, piece by
/// piece (common::os::ContentSource), so that it is never held whole. An
/// error it answers fails the workspace step as a failed write does, and an
/// exception it throws is passed on; either way the previous workspace.json
/// stays and the temporary file goes.
StoreSaveOutcome save_store_documents(const std::filesystem::path& data_dir,
                                      const common::os::ContentSource& workspace_json, std::string_view settings_json,
                                      std::optional<std::int64_t> changed_at_ms, const StoreSaveControl& control = {});

}  // namespace brackmoor::core
