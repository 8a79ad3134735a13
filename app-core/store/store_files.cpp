#include "app-core/store/store_files.h"

#include "common/json/json.h"
#include "common/os/files.h"
#include "common/text/time.h"

#include <boost/json/object.hpp>

namespace brackmoor::core {
namespace {

namespace fs = std::filesystem;
namespace os = common::os;

constexpr mode_t kStoreFileMode = 0600;

std::string failed_text(std::string_view reason) {
  return "Could not save the workspace (" + std::string(reason) +
         "). The last saved copy is kept, and your changes stay open until a save succeeds.";
}

std::string unconfirmed_text(std::string_view reason) {
  return "The workspace save could not be confirmed (" + std::string(reason) +
         "). Your changes stay open and are written again with the next save.";
}

std::string settings_text(std::string_view reason) {
  return "Could not update settings.json (" + std::string(reason) + ").";
}

std::string read_failure_reason(const os::BoundedReadError& error) {
  switch (error.kind) {
    case os::BoundedReadFailure::Io:
      return os::describe_error(error.io);
    case os::BoundedReadFailure::Changed:
      return "the file changed while it was read back";
    case os::BoundedReadFailure::NotRegularOrTooLarge:
      break;
  }
  return "the file could not be read back";
}

enum class Written { Yes, No, Unknown };

// Whether `path` now holds exactly `bytes`, and why not.
Written holds(const fs::path& path, std::string_view bytes, std::string& reason) {
  auto read = os::read_bounded_file(path, bytes.size());
  if (!read) {
    if (read.error().kind == os::BoundedReadFailure::NotRegularOrTooLarge) {
      reason = "the file on disk differs from what was written";
      return Written::No;
    }
    if (read.error().kind == os::BoundedReadFailure::Io && read.error().io == std::errc::no_such_file_or_directory) {
      reason = "the file is missing after the write";
      return Written::No;
    }
    reason = read_failure_reason(read.error());
    return Written::Unknown;
  }
  if (*read != bytes) {
    reason = "the file on disk differs from what was written";
    return Written::No;
  }
  return Written::Yes;
}

// Writes one document with its .bak copy and reads it back. Yes: in place
// and verified; No: the previous file stays; Unknown: not certain.
Written write_document(const fs::path& path, std::string_view bytes, std::string_view backup, std::string& reason) {
  os::AtomicWriteOptions options;
  options.mode = kStoreFileMode;
  options.backup_name = std::string(backup);
  auto written = os::write_file_atomically(path, bytes, options);
  std::string check;
  const Written state = holds(path, bytes, check);
  if (!written) {
    reason = os::describe_error(written.error());
    // The rename may have happened before the failing directory sync.
    return state == Written::No ? Written::No : Written::Unknown;
  }
  if (state != Written::Yes) reason = check;
  return state;
}

bool stopped(const StoreSaveControl& control, StoreSaveStep next) {
  if (control.before_step) control.before_step(next);
  return control.stop && control.stop->load(std::memory_order_acquire);
}

}  // namespace

std::expected<void, common::CoreError> write_file_atomically(const fs::path& path, std::string_view bytes,
                                                            const std::optional<fs::path>& backup) {
  os::AtomicWriteOptions options;
  if (backup) {
    if (backup->parent_path() != path.parent_path()) {
      return std::unexpected(common::CoreError::storage("unsafe path: the backup must be beside " +
                                                        path.filename().string()));
    }
    options.backup_name = backup->filename().string();
  }
  if (auto written = os::write_file_atomically(path, bytes, options); !written) {
    return std::unexpected(common::CoreError::storage(os::describe_error(written.error())));
  }
  return {};
}

StoreSaveOutcome save_store_documents(const fs::path& data_dir, std::string_view workspace_json,
                                      std::string_view settings_json, std::optional<std::int64_t> changed_at_ms,
                                      const StoreSaveControl& control) {
  if (stopped(control, StoreSaveStep::Intent)) return StoreSaveInterrupted{};

  // 1. Mark the save as under way: until the mark is gone, settings.json is
  // not trusted and is rebuilt from workspace.json at the next load.
  boost::json::object intent;
  intent["startedAt"] = common::text::now_rfc3339();
  if (changed_at_ms) {
    intent["changedAt"] = *changed_at_ms;
  } else {
    intent["changedAt"] = nullptr;
  }
  os::AtomicWriteOptions intent_options;
  intent_options.mode = kStoreFileMode;
  if (auto marked = os::write_file_atomically(data_dir / kPersistIntentFile,
                                              common::json::to_string(intent), intent_options);
      !marked) {
    return StoreSaveFailed{failed_text(os::describe_error(marked.error()))};
  }
  if (stopped(control, StoreSaveStep::Workspace)) return StoreSaveInterrupted{};

  // 2. The workspace, the previous copy kept as workspace.json.bak.
  std::string reason;
  switch (write_document(data_dir / kWorkspaceFile, workspace_json, kWorkspaceBackup, reason)) {
    case Written::Yes:
      break;
    case Written::No:
      return StoreSaveFailed{failed_text(reason)};
    case Written::Unknown:
      return StoreSaveUnconfirmed{unconfirmed_text(reason)};
  }
  if (stopped(control, StoreSaveStep::Settings)) return StoreSaveInterrupted{};

  // 3. The settings. Should this fail, the intent file stays, so the next
  // load takes the settings from workspace.json.
  if (write_document(data_dir / kSettingsFile, settings_json, kSettingsBackup, reason) != Written::Yes) {
    return StoreSettingsNotSaved{settings_text(reason)};
  }

  if (stopped(control, StoreSaveStep::Finish)) return StoreSaveInterrupted{};

  // 4. Both files are whole and agree: the mark goes. A mark that cannot be
  // removed only makes the next load rebuild settings from workspace.json.
  ::unlink((data_dir / kPersistIntentFile).c_str());
  (void)os::sync_directory(data_dir);
  return StoreSaved{};
}

}  // namespace brackmoor::core
