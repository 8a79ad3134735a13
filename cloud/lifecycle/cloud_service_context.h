// The engine's one cloud service context: what every cloud operation is
// given of the engine around it (the data folder, the blocking pool, the
// app lock, the chats' project scopes), the closing flag, the cloud storage
// opened once and shared, and the map of edit working copies.
#pragma once

#include "cloud/drivers/cloud_driver_factory.h"
#include "cloud/lifecycle/cloud_request.h"
#include "common/async/blocking_pool.h"
#include "common/async/cancellation_token.h"
#include "common/async/guarded.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"
#include "services/credentials/credential_access.h"
#include "services/credentials/protected_value.h"

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace brackmoor::cloud {

class CloudStorage;
struct CloudLink;

/// Where an edit working copy is: the chat, the project folder as the chat
/// sees it and the copy's path below that folder ("/"-separated).
using WorkingCopyKey = std::tuple<std::string, std::string, std::string>;
/// Each edit working copy's link id.
using WorkingCopyMap = std::map<WorkingCopyKey, std::string>;

/// The Edit working copies of `links`; of two links with one key the later wins.
WorkingCopyMap working_copy_map(const std::vector<CloudLink>& links);

/// Shared by reference counting (std::make_shared): the opening holds it.
class CloudServiceContext : public std::enable_shared_from_this<CloudServiceContext> {
 public:
  /// What the engine around the cloud operations answers.
  struct Engine {
    /// True while the app lock is engaged.
    std::function<bool()> app_locked;
    /// The chat's project and access, or the core's refusal.
    std::function<common::Result<ChatProjectScope>(const std::string& chat_id)> chat_project_scope;
    /// Whether a turn of the chat runs; the core's refusal when it is gone.
    std::function<common::Result<bool>(const std::string& chat_id)> chat_running;
    /// The engine's master key (it may hold none).
    services::CredentialKeyHandle credential_key;
    /// The operating system's legacy key, for connections sealed with it.
    services::LegacyKeySource legacy_key;
    /// Whether the application core is still there.
    std::function<bool()> core_available;
    /// Stores the sidebar's summary of the saved connections as the setting
    /// "cloudProviders" (a task of its own, which a withdrawn request does
    /// not stop), or the core's refusal.
    std::function<common::async::Task<common::Status>(boost::json::array summary)> save_provider_summary;
    /// The front-end state, as the core's "state" answers it.
    std::function<common::async::Task<common::Result<boost::json::value>>()> front_end_state;
    /// Shows the desktop's open-file dialog with `args` and answers what the
    /// shell answered, or the bridge's refusal; ends early once `scope` is
    /// cancelled. No time limit.
    std::function<common::async::Task<common::Result<boost::json::value>>(boost::json::object args,
                                                                          common::async::CancellationToken scope)>
        open_file_dialog;
    /// Reads the chat's attachment record <id>.json (blocking, run on the
    /// pool): the record, or the attachment store's refusal.
    std::function<common::Result<boost::json::object>(const std::string& id, const std::string& chat_id,
                                                      const common::async::CancellationToken& scope)>
        read_attachment_record;
    /// Writes the chat attachment record <id>.json (blocking, run on the
    /// pool), replacing one of that name: a storage error with the writer's
    /// text when it fails.
    std::function<common::Status(const std::string& id, std::string_view text)> write_attachment_record;
    /// Removes the record <id>.json (blocking); one not there is no failure.
    std::function<common::Status(const std::string& id)> remove_attachment_record;
    /// Saves the workspace after cloud files were staged into the chat (a
    /// task of its own, which a withdrawn request does not stop), or the
    /// core's refusal.
    std::function<common::async::Task<common::Status>(std::string chat_id)> save_after_stage;
    /// Where the drivers come from; none: the engine's own over the pool.
    std::shared_ptr<const CloudDriverFactory> drivers;
  };
  /// Opens the cloud storage; run once, by the first caller that needs it.
  using Opener = std::function<common::async::Task<common::Result<std::shared_ptr<CloudStorage>>>(
      std::shared_ptr<CloudServiceContext> context)>;

  CloudServiceContext(std::filesystem::path data_dir, common::async::BlockingPool& pool, Engine engine, Opener opener);
  CloudServiceContext(const CloudServiceContext&) = delete;
  CloudServiceContext& operator=(const CloudServiceContext&) = delete;

  const std::filesystem::path& data_dir() const noexcept { return data_dir_; }
  common::async::BlockingPool& pool() const noexcept { return pool_; }
  const Engine& engine() const noexcept { return engine_; }
  /// The drivers of the saved connections.
  const CloudDriverFactory& drivers() const noexcept { return *drivers_; }

  /// Set once when the engine ends; never cleared.
  bool closing() const noexcept { return closing_.load(std::memory_order_acquire); }
  void begin_closing() noexcept { closing_.store(true, std::memory_order_release); }
  bool app_locked() const { return engine_.app_locked && engine_.app_locked(); }

  /// The request may go on: its scope is live (else Cancelled with the
  /// scope's reason), the engine is not closing ("The app is closing."),
  /// the app is unlocked (Service "Wrenhollow is locked. Unlock it to continue.").
  common::Status ensure_request_open(const common::async::CancellationToken& scope) const;

  /// The shared cloud storage: opened by one caller at a time, the others
  /// waiting, and handed to every later caller once it opened. A failed or
  /// cancelled opening keeps nothing, so the next caller opens anew. A
  /// caller waits until `scope` is cancelled at most (Cancelled with its
  /// reason, or "Cancelled."), abandoning the opening it was running.
  common::async::Task<common::Result<std::shared_ptr<CloudStorage>>> cloud_storage(
      common::async::CancellationToken scope);
  /// The cloud storage when it has been opened.
  std::shared_ptr<CloudStorage> opened_storage() const;

  /// Replaces the map of edit working copies as a whole.
  void replace_working_copies(WorkingCopyMap copies);
  /// The link id of the working copy at that key, if any.
  std::optional<std::string> find_working_copy(const WorkingCopyKey& key) const;

 private:
  struct Cell;

  const std::filesystem::path data_dir_;
  common::async::BlockingPool& pool_;
  const Engine engine_;
  const Opener opener_;
  const std::shared_ptr<const CloudDriverFactory> drivers_;
  std::atomic<bool> closing_{false};
  std::shared_ptr<Cell> cell_;
  mutable common::async::Guarded<WorkingCopyMap> working_copies_;
};

}  // namespace brackmoor::cloud
