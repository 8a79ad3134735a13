/*
 * Keeps the list of cloud links in memory and in its file, and answers lookups from copies of it.
 * Three locks divide the work: links_lock covers the list in memory, links_file_lock the writing
 * of the file, and links_write_lock a whole read, change and save. save_cloud_links does not take
 * the last one itself; a caller that saves a changed copy should hold it from before the read, as
 * roll_back_staged_links does. Otherwise a save in between would be overwritten.
 */
#include "cloud/lifecycle/link_records.h"

#include "cloud/lifecycle/cloud_service_context.h"
#include "cloud/lifecycle/cloud_storage.h"
#include "cloud/local/cloud_folder.h"
#include "cloud/local/local_removal.h"
#include "cloud/records/link_rules.h"
#include "cloud/records/links_file.h"
#include "common/async/offload.h"
#include "common/async/semaphore.h"

#include <algorithm>
#include <utility>

namespace brackmoor::cloud {

using common::async::Task;

// Returns a copy made under the lock, so the caller can go through it after the permit is
// released.
Task<std::vector<CloudLink>> read_cloud_links(CloudStorage& storage) {
  auto acquiring = storage.links_lock.acquire();
  const common::async::Permit held = co_await std::move(acquiring);
  co_return storage.links();
}

Task<std::expected<void, CloudError>> save_cloud_links(CloudStorage& storage, CloudServiceContext& context,
                                                       std::vector<CloudLink> links) {
  const CloudError unreadable(CloudErrorKind::RecordsUnreadable);
  // The text is made while links is still whole; the list itself moves into the storage at the
  // end.
  auto text = cloud_links_text(links);
  if (!text) co_return std::unexpected(unreadable);
  {
    // The permit ends with this block. Readers wait on links_lock alone, so a slow write does not
    // hold them up.
    auto acquiring = storage.links_file_lock.acquire();
    const common::async::Permit held = co_await std::move(acquiring);
    auto writing =
        common::async::offload_unless_lost(context.pool(), [target = storage.paths().links, bytes = std::move(*text)] {
          return local::write_cloud_file_atomically(target, bytes);
        });
    auto written = co_await std::move(writing);
    // Returning here leaves the list in memory as it was, in step with a file that was not
    // replaced.
    if (!written || !*written) co_return std::unexpected(unreadable);
  }
  auto acquiring = storage.links_lock.acquire();
  const common::async::Permit held = co_await std::move(acquiring);
  storage.links() = std::move(links);
  co_return std::expected<void, CloudError>();
}

// The id, chat, project and mode are views, so the caller must keep their text alive until the
// task has finished.
Task<std::expected<CloudLink, CloudError>> find_chat_link(CloudStorage& storage, std::string_view id,
                                                          std::string_view chat_id,
                                                          std::optional<std::string_view> project_id,
                                                          std::optional<std::string_view> mode) {
  auto reading = read_cloud_links(storage);
  std::vector<CloudLink> links = co_await std::move(reading);
  const auto found = std::ranges::find_if(links, [&](const CloudLink& link) {
    // An absent project or mode matches any value; a given one must be equal.
    return link.id == id && link.chat_id == chat_id && (!project_id || link.project_id == *project_id) &&
           (!mode || link.mode == *mode);
  });
  if (found == links.end()) co_return std::unexpected(CloudErrorKind::ReferenceMissing);
  co_return std::move(*found);
}

// Answers from the cache of browsed entries without contacting the provider; a folder is refused
// like an unknown id.
std::expected<CloudEntry, CloudError> find_browsed_file(CloudStorage& storage, std::string_view connection_id,
                                                        std::string_view file_id) {
  if (!storage.unlocked()) return std::unexpected(CloudErrorKind::AppLocked);
  std::optional<CloudEntry> entry = storage.caches().browsed_entry(connection_id, file_id);
  if (!entry || entry->folder) return std::unexpected(CloudErrorKind::NotFromBrowser);
  return std::move(*entry);
}

// Removes the local copies first and the records afterwards. If a removal fails, the records all
// stay, though copies handled earlier are already gone.
Task<std::expected<void, CloudError>> roll_back_staged_links(CloudStorage& storage, CloudServiceContext& context,
                                                             std::vector<std::string> ids) {
  if (ids.empty()) co_return std::expected<void, CloudError>();
  const LinkIdSet selected(ids.begin(), ids.end());
  // Held until the save below has finished, so another holder of this lock cannot change the list
  // between the read and the save.
  auto acquiring = storage.links_write_lock.acquire();
  const common::async::Permit writing = co_await std::move(acquiring);
  auto reading = read_cloud_links(storage);
  std::vector<CloudLink> links = co_await std::move(reading);
  for (const CloudLink& link : links) {
    if (!selected.contains(link.id)) continue;
    auto removing = common::async::offload_unless_lost(
        // A copy with no identity recorded is removed only when it is gone already.
        context.pool(), [path = std::filesystem::path(link.local_path),
                         identity = link.local_identity.value_or(local::FileIdentity{})] {
          return local::remove_verified_file(path, identity);
        });
    auto removed = co_await std::move(removing);
    if (!removed) co_return std::unexpected(CloudErrorKind::Io);
    if (!*removed) co_return std::unexpected(std::move(removed->error()));
  }
  const std::size_t before = links.size();
  drop_links_by_id(links, selected);
  // With five links and no matching id the count stays five and the file is not rewritten; with
  // two matches, three links are saved.
  if (links.size() == before) co_return std::expected<void, CloudError>();
  auto saving = save_cloud_links(storage, context, std::move(links));
  co_return co_await std::move(saving);
}

}  // namespace brackmoor::cloud
