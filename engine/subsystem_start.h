// What every subsystem of the engine is built from: the engine's shared
// parts, made once by application start before the subsystems, and the
// factory shape through which the engine's list builds each of them.
#pragma once

#include "app-core/core/subsystem.h"
#include "engine/desktop_link.h"
#include "engine/native_helpers/native_helpers.h"
#include "services/credentials/credential_access.h"

#include <boost/json/value.hpp>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::core {
class CoreHandleCell;
class NativeServiceHandler;
}  // namespace brackmoor::core

namespace brackmoor::files {
class CommandJobManager;
}  // namespace brackmoor::files

namespace brackmoor::providers {
class InstalledModelCatalog;
struct DiscoveryContext;
}  // namespace brackmoor::providers

namespace brackmoor::records {
struct RecordStores;
}  // namespace brackmoor::records

namespace brackmoor::services {
class PrivacyLock;
}  // namespace brackmoor::services

namespace brackmoor::engine {

namespace host {
class LifecycleHookList;
}  // namespace host

namespace git {
class GitHost;
}  // namespace git

/// Who hears that a stored credential changed (one was stored, or a
/// session-only one forgotten); set once, by the unit that listens.
class CredentialChanges {
 public:
  void listen(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    if (!listener_) listener_ = std::move(listener);
  }
  void changed() const {
    std::function<void()> listener;
    {
      std::lock_guard lock(mutex_);
      listener = listener_;
    }
    if (listener) listener();
  }

 private:
  mutable std::mutex mutex_;
  std::function<void()> listener_;
};

/// The engine's shared parts, as application start made them.
struct SubsystemStart {
  /// The data folder (canonical).
  std::filesystem::path data_dir;
  /// The saved-changes store in it: change texts, activity details and, in
  /// its "images" folder, the saved images.
  std::filesystem::path saved_changes_dir;
  /// The running version, as the bootstrap named it.
  std::string version;
  /// The shell's description of the machine ("host-info").
  bj::value environment;
  /// The run time's pool for blocking work; outlives every subsystem.
  common::async::BlockingPool* blocking_pool = nullptr;
  DesktopLinkPtr link;
  std::shared_ptr<services::PrivacyLock> privacy_lock;
  /// The stored provider keys.
  services::CredentialAccessHandle credentials;
  /// Reaches the core once it is open.
  std::shared_ptr<core::CoreHandleCell> core_cell;
  /// The shell's helper modes.
  host::NativeHelpersHandle native_helpers;
  /// The durable record stores.
  std::shared_ptr<records::RecordStores> record_stores;
  /// The command job manager over command-jobs/.
  std::shared_ptr<files::CommandJobManager> command_jobs;
  /// The head of the host action chain: the native services, ending at the desktop.
  std::shared_ptr<core::NativeServiceHandler> chain;
  /// The Git service and its host, wired before the subsystems.
  std::shared_ptr<git::GitHost> git;
  /// Every subsystem's lifecycle hooks, handed in once the tables are built.
  std::shared_ptr<host::LifecycleHookList> hooks;
  /// Raised by "boot-ready", lowered at shutdown.
  std::shared_ptr<std::atomic<bool>> boot_flag = std::make_shared<std::atomic<bool>>(false);
  /// The desktop session runs the allowance waits and the account readings.
  bool allowance_waits_enabled = false;
  std::shared_ptr<CredentialChanges> credential_changes = std::make_shared<CredentialChanges>();
  /// The installed model catalogue with its directory.
  std::shared_ptr<providers::InstalledModelCatalog> model_catalog;
  /// What model discovery works with.
  std::shared_ptr<const providers::DiscoveryContext> discovery;
};

/// Builds one subsystem over the shared parts.
using SubsystemFactory = std::function<core::Subsystem(const SubsystemStart& start)>;

}  // namespace brackmoor::engine
