// The one cloud storage of the engine, opened once and shared by every
// cloud operation: the checked "cloud-storage" folder of the data folder,
// the link records of links.json, and the saved connections of
// connections.enc with the protection that opens them.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/lifecycle/connection_caches.h"
#include "cloud/local/cloud_folder.h"
#include "cloud/records/cloud_link.h"
#include "cloud/records/credential_protection.h"
#include "cloud/store/cloud_store.h"
#include "common/async/semaphore.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::cloud {

class CloudServiceContext;

class CloudStorage {
 public:
  CloudStorage(local::CloudFolderPaths paths, std::shared_ptr<const CredentialProtection> protection,
               std::function<bool()> unlocked, std::vector<CloudLink> links, std::optional<std::string> connections);
  CloudStorage(const CloudStorage&) = delete;
  CloudStorage& operator=(const CloudStorage&) = delete;

  const local::CloudFolderPaths& paths() const noexcept { return paths_; }
  const CredentialProtection& protection() const noexcept { return *protection_; }
  /// True while the app lock is open.
  bool unlocked() const { return unlocked_ && unlocked_(); }

  /// The link records; taken with `links_lock` held.
  std::vector<CloudLink>& links() noexcept { return links_; }
  common::async::Semaphore links_lock{1};
  /// Held by each writer of the link records (staging, its roll-back,
  /// publishing) from its read of the records to their save, so that no
  /// writer loses another's record; `links_lock` is taken inside it.
  common::async::Semaphore links_write_lock{1};
  /// Held only while links.json is written.
  common::async::Semaphore links_file_lock{1};
  /// The saved connections, from connections.enc as it was read.
  CloudStore& connections() noexcept { return connections_; }
  /// Held by each writer of the saved connections (save, trust, removal)
  /// from its load to its write; readers go without it.
  common::async::Semaphore connections_lock{1};
  /// What the browsing showed, and the host key last observed.
  ConnectionCaches& caches() noexcept { return caches_; }

 private:
  const local::CloudFolderPaths paths_;
  const std::shared_ptr<const CredentialProtection> protection_;
  const std::function<bool()> unlocked_;
  std::vector<CloudLink> links_;
  CloudStore connections_;
  ConnectionCaches caches_;
};

/// The largest links.json and connections.enc the storage reads.
inline constexpr std::uint64_t kCloudStorageFileLimit = 16'777'216;

/// Opens the cloud storage of the context's data folder: the folder's
/// layout checked, "cloud-storage" and its "temporary" made (0700),
/// "temporary" emptied, links.json and connections.enc read (on the
/// blocking pool), the working-copy map rebuilt from the links. An
/// unreadable links.json or connections.enc is refused and left as it is.
common::async::Task<common::Result<std::shared_ptr<CloudStorage>>> open_cloud_storage(
    std::shared_ptr<CloudServiceContext> context);

/// After a stop of the cloud work: no reference copy outlives it, so the
/// "temporary" folder is emptied (a failure is of no consequence).
common::async::Task<void> release_stopped_work(CloudStorage& storage, CloudServiceContext& context);

}  // namespace brackmoor::cloud
