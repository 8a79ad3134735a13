/*
 * Opens the cloud folder on disk, turns its two files into one shared CloudStorage, and empties
 * the temporary folder again after a stop. The opening is a chain: probe how connections.enc was
 * sealed, fetch a legacy key if it needs one, build the credential protection, then check, make
 * and read the folder. File work runs on the context's pool while the coroutine waits, so the app
 * lock is checked once more when the files are in. The context's working-copy map is replaced
 * last, after the steps that can refuse.
 */
#include "cloud/lifecycle/cloud_storage.h"

#include "cloud/lifecycle/cloud_service_context.h"
#include "cloud/records/links_file.h"
#include "common/async/offload.h"
#include "services/storage/private_storage.h"

#include <string_view>
#include <utility>

namespace brackmoor::cloud {

using common::CoreError;
using common::Result;
using common::async::Task;

namespace {

constexpr std::string_view kEnvelopeMagic = "QMX2";

// What the blocking steps of the opening found.
struct FolderContents {
  std::vector<CloudLink> links;
  std::optional<std::string> connections;
};

// The folder checked and made, "temporary" emptied, and the two files read.
std::expected<FolderContents, CloudError> prepare_and_read(const local::CloudFolderPaths& paths) {
  // The layout is checked before the steps that create and delete, so a refused layout ends the
  // opening ahead of both.
  if (auto laid_out = local::check_cloud_folder_layout(paths); !laid_out) return std::unexpected(laid_out.error());
  if (auto made = local::ensure_cloud_folder(paths); !made) return std::unexpected(made.error());
  if (auto cleared = local::clear_cloud_temporary_dir(paths); !cleared) return std::unexpected(cleared.error());
  FolderContents contents;
  // Whatever keeps links.json from being read counts as unreadable records.
  auto links_text = local::read_cloud_file_limited(paths.links, kCloudStorageFileLimit);
  if (!links_text) return std::unexpected(CloudErrorKind::RecordsUnreadable);
  // No text is not an error: the links stay an empty list and the opening goes on.
  if (*links_text) {
    auto links = cloud_links_from_text(**links_text);
    if (!links) return std::unexpected(CloudErrorKind::RecordsUnreadable);
    contents.links = std::move(*links);
  }
  auto connections = local::read_cloud_file_limited(paths.connections, kCloudStorageFileLimit);
  if (!connections) return std::unexpected(connections.error());
  contents.connections = std::move(*connections);
  return contents;
}

// Whether connections.enc was sealed with the operating system's key of an
// older release: it exists and does not begin with the envelope's magic.
enum class LegacyProbe { Current, Legacy };

}  // namespace

// The connections store is built from the members paths_ and protection_, since the parameters
// have been moved from by then. This relies on both being declared before connections_ in the
// class, because members are initialised in declaration order.
CloudStorage::CloudStorage(local::CloudFolderPaths paths, std::shared_ptr<const CredentialProtection> protection,
                           std::function<bool()> unlocked, std::vector<CloudLink> links,
                           std::optional<std::string> connections)
    : paths_(std::move(paths)),
      protection_(std::move(protection)),
      unlocked_(std::move(unlocked)),
      links_(std::move(links)),
      connections_(paths_.connections, protection_, std::move(connections)) {}

Task<Result<std::shared_ptr<CloudStorage>>> open_cloud_storage(std::shared_ptr<CloudServiceContext> context) {
  local::CloudFolderPaths paths = local::CloudFolderPaths::from_data_folder(context->data_dir());
  const auto& engine = context->engine();

  // With a master key, a file sealed the old way needs the legacy key.
  std::optional<common::Result<common::crypto::SecretBytes>> legacy_key;
  if (engine.credential_key && engine.credential_key->is_present()) {
    auto probe = [path = paths.connections]() -> std::expected<LegacyProbe, std::string> {
      auto read = services::read_private_file(path, kCloudStorageFileLimit);
      if (!read) return std::unexpected(std::move(read.error()));
      // Only the first four bytes decide: content starting with "QMX2" is current, while "QMX"
      // alone or an empty file counts as legacy. A file without content to read at all (no value)
      // is current, so no key is fetched for it.
      const bool legacy = *read && !std::string_view(**read).starts_with(kEnvelopeMagic);
      return legacy ? LegacyProbe::Legacy : LegacyProbe::Current;
    };
    auto probed = co_await common::async::offload_unless_lost(context->pool(), std::move(probe));
    if (!probed) co_return std::unexpected(CoreError::invalid("Cloud storage reader stopped."));
    if (!*probed) co_return std::unexpected(CoreError::storage(std::move(probed->error())));
    if (**probed == LegacyProbe::Legacy && engine.legacy_key) {
      auto fetched = co_await engine.legacy_key();
      if (!fetched) co_return std::unexpected(std::move(fetched.error()));
      legacy_key.emplace(std::move(*fetched));
    }
  }

  // Fetching the key may have taken long, so whether the context still takes requests is asked
  // before a folder is made or emptied.
  if (auto open = context->ensure_request_open(common::async::CancellationToken()); !open) {
    co_return std::unexpected(std::move(open.error()));
  }
  // The query lives on in the storage, so it holds the context weakly; a strong pointer would keep
  // the context alive as long as the storage. A context that is gone counts as locked.
  const std::weak_ptr<CloudServiceContext> weak = context;
  AppLockQuery app_locked = [weak] {
    const auto held = weak.lock();
    return !held || held->app_locked();
  };
  LegacyKeyRead read_legacy;
  if (legacy_key) {
    read_legacy = [&legacy_key]() -> common::Result<common::crypto::SecretBytes> { return std::move(*legacy_key); };
  }
  std::shared_ptr<const CredentialProtection> protection =
      new_engine_credential_protection(engine.credential_key, app_locked, read_legacy);
  legacy_key.reset();

  auto read = [paths] { return prepare_and_read(paths); };
  auto contents = co_await common::async::offload_unless_lost(context->pool(), std::move(read));
  if (!contents) co_return std::unexpected(CoreError::invalid("Cloud storage reader stopped."));
  if (!*contents) co_return std::unexpected(cloud_error_text(contents->error()));

  auto storage = std::make_shared<CloudStorage>(
      std::move(paths), std::move(protection), [app_locked] { return !app_locked(); }, std::move((*contents)->links),
      std::move((*contents)->connections));
  // The app may have been locked while the files were read; the storage is then dropped and the
  // context's map stays as it was.
  if (!storage->unlocked()) co_return std::unexpected(cloud_error_text(CloudErrorKind::AppLocked));

  context->replace_working_copies(working_copy_map(storage->links()));
  co_return storage;
}

Task<void> release_stopped_work(CloudStorage& storage, CloudServiceContext& context) {
  // The job owns a copy of the paths, so it does not reach into the storage from the pool.
  auto clear = [paths = storage.paths()] { return local::clear_cloud_temporary_dir(paths).has_value(); };
  co_await common::async::offload_unless_lost(context.pool(), std::move(clear));
}

}  // namespace brackmoor::cloud
