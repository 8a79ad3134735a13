// The saved connections of cloud storage: connections.enc, kept in memory
// as the envelope bytes last read or written, and the two operations that
// load the list from those bytes and save a new list through the file. The
// envelope and its records are cloud/records' work; this is the store
// around them: one save at a time, and a cache that always equals the file.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/records/cloud_config.h"
#include "cloud/records/credential_protection.h"
#include "common/async/guarded.h"
#include "common/async/semaphore.h"
#include "common/async/task.h"

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::cloud {

class CloudStore;

/// The saved connections in stored order, decrypted afresh from the cached
/// envelope. KeyringLocked when the protection is unavailable or labelled
/// "basic_text"; ConnectionsUnreadable for an envelope or text over 16 MiB,
/// one that does not open, or text that is no array of connections. Never
/// changes the file or the cache. `store` outlives the call.
common::async::Task<std::expected<std::vector<CloudConfig>, CloudError>> load_cloud_connections(CloudStore& store);

/// Replaces the saved connections with `connections`, written in their
/// order: sealed, written to connections.enc through a temporary file beside
/// it, and only then cached. Saves of one store run one at a time.
/// KeyringLocked as for loading; SecureStorageFailed for a text or envelope
/// over 16 MiB or a folder that is not a real directory; the protection's own
/// error when sealing fails; an Io when a file step fails. On any failure the
/// file and the cache keep what they held. `store` outlives the call.
common::async::Task<std::expected<void, CloudError>> save_cloud_connections(CloudStore& store,
                                                                            std::vector<CloudConfig> connections);

/// The connections file of one cloud storage folder, opened: where the file
/// is, what seals it, and its bytes as read when the folder was opened.
/// Shared by the operations of the storage; not copied.
class CloudStore {
 public:
  /// `stored` is what connections.enc held when the folder was opened, none
  /// when there was no file. A null protection counts as unavailable.
  CloudStore(std::filesystem::path connections_file, std::shared_ptr<const CredentialProtection> protection,
             std::optional<std::string> stored);
  CloudStore(const CloudStore&) = delete;
  CloudStore& operator=(const CloudStore&) = delete;

  const std::filesystem::path& connections_file() const noexcept { return connections_file_; }
  const std::shared_ptr<const CredentialProtection>& protection() const noexcept { return protection_; }

 private:
  friend common::async::Task<std::expected<std::vector<CloudConfig>, CloudError>> load_cloud_connections(
      CloudStore& store);
  friend common::async::Task<std::expected<void, CloudError>> save_cloud_connections(
      CloudStore& store, std::vector<CloudConfig> connections);

  /// The envelope bytes; null when there is no file. A load takes the
  /// pointer and decrypts without the lock, so it sees one whole envelope.
  using Cached = std::shared_ptr<const std::string>;

  const std::filesystem::path connections_file_;
  const std::shared_ptr<const CredentialProtection> protection_;
  /// Held by a save from before sealing until the cache is replaced.
  common::async::Semaphore save_lock_{1};
  common::async::Guarded<Cached> cached_;
};

}  // namespace brackmoor::cloud
