#include "app-core/store/store_files.h"

#include "common/json/json.h"
#include "common/os/files.h"
#include "common/text/time.h"

#include <boost/json/object.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

enum class Written { Yes, No, Unknown };

// Writes one document with its .bak copy. Yes: in place and flushed; No: the
// previous file stays; Unknown: not certain.
Written write_document(const fs::path& path, const os::ContentSource& content, std::string_view backup,
                       std::string& reason) {
  os::AtomicWriteOptions options;
  options.mode = kStoreFileMode;
  options.backup_name = std::string(backup);
  // A FIFO, a link or a folder in the document's place is none of the
  // store's files: it is left as it is, and the document is not saved.
  bool not_regular = false;
  options.before_publish = [&not_regular](int dir_fd, const std::string& name) -> std::error_code {
    auto kind = os::entry_kind_at(dir_fd, name);
    if (!kind) return kind.error();
    if (*kind == os::EntryKind::Missing || *kind == os::EntryKind::Regular) return {};
    not_regular = true;
    return os::error_of(EINVAL);
  };
  const auto result = os::write_file_replacing(path, content, options);
  switch (result.placement) {
    case os::Placement::NotPlaced:
      reason = not_regular ? path.filename().string() + " is not a regular file"
                           : os::describe_error(result.written.error());
      return Written::No;
    case os::Placement::Missing:
      reason = "the file is missing after the write";
      return Written::No;
    case os::Placement::Replaced:
      reason = "another file took its place during the write";
      return Written::No;
    case os::Placement::Unknown:
      reason = os::describe_error(result.check_error);
      return Written::Unknown;
    case os::Placement::Placed:
      break;
  }
  if (!result.written) {
    // In place, but the folder's flush failed: the rename may not last.
    reason = os::describe_error(result.written.error());
    return Written::Unknown;
  }
  return Written::Yes;
}

std::int64_t nanoseconds_of(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

std::optional<struct stat> settings_file_status(const fs::path& data_dir) {
  struct stat status {};
  if (::fstatat(AT_FDCWD, (data_dir / kSettingsFile).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return status;
}

// Whether settings.json is still the file the memo's save wrote and would get
// the same text again, with no intent mark left behind.
bool settings_file_current(const SettingsFileMemo& memo, const fs::path& data_dir, std::string_view settings_json) {
  if (!memo.text || *memo.text != settings_json) return false;
  const auto status = settings_file_status(data_dir);
  if (!status || !S_ISREG(status->st_mode) || status->st_dev != memo.device || status->st_ino != memo.inode ||
      static_cast<std::uint64_t>(status->st_size) != memo.size ||
      nanoseconds_of(status->st_mtim) != memo.modified_ns || nanoseconds_of(status->st_ctim) != memo.changed_ns) {
    return false;
  }
  auto intent = os::entry_kind(data_dir / kPersistIntentFile);
  return intent && *intent == os::EntryKind::Missing;
}

void remember_settings_file(SettingsFileMemo& memo, const fs::path& data_dir, std::string_view settings_json) {
  const auto status = settings_file_status(data_dir);
  if (!status) return;
  memo.device = status->st_dev;
  memo.inode = status->st_ino;
  memo.size = static_cast<std::uint64_t>(status->st_size);
  memo.modified_ns = nanoseconds_of(status->st_mtim);
  memo.changed_ns = nanoseconds_of(status->st_ctim);
  memo.text = std::string(settings_json);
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
  return save_store_documents(data_dir, os::whole_content(workspace_json), settings_json, changed_at_ms, control);
}

StoreSaveOutcome save_store_documents(const fs::path& data_dir, const os::ContentSource& workspace_json,
                                      std::string_view settings_json, std::optional<std::int64_t> changed_at_ms,
                                      const StoreSaveControl& control) {
  std::unique_lock<std::mutex> memo_lock;
  if (control.settings_memo) {
    memo_lock = std::unique_lock(control.settings_memo->mutex);
    if (settings_file_current(*control.settings_memo, data_dir, settings_json)) {
      // settings.json already holds this text and agrees with the old and
      // the new workspace.json alike: a crash at any point leaves a pair that
      // agrees, so the workspace is written on its own.
      if (stopped(control, StoreSaveStep::Workspace)) return StoreSaveInterrupted{};
      std::string reason;
      switch (write_document(data_dir / kWorkspaceFile, workspace_json, kWorkspaceBackup, reason)) {
        case Written::Yes:
          return StoreSaved{};
        case Written::No:
          return StoreSaveFailed{failed_text(reason)};
        case Written::Unknown:
          return StoreSaveUnconfirmed{unconfirmed_text(reason)};
      }
    }
    control.settings_memo->text.reset();
  }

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
  if (write_document(data_dir / kSettingsFile, os::whole_content(settings_json), kSettingsBackup, reason) !=
      Written::Yes) {
    return StoreSettingsNotSaved{settings_text(reason)};
  }

  if (stopped(control, StoreSaveStep::Finish)) return StoreSaveInterrupted{};

  // 4. Both files are whole and agree: the mark goes. A mark that cannot be
  // removed only makes the next load rebuild settings from workspace.json.
  const bool unmarked = ::unlink((data_dir / kPersistIntentFile).c_str()) == 0;
  (void)os::sync_directory(data_dir);
  if (control.settings_memo && unmarked) remember_settings_file(*control.settings_memo, data_dir, settings_json);
  return StoreSaved{};
}

}  // namespace brackmoor::core
