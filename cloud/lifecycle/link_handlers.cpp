#include "cloud/lifecycle/link_handlers.h"

#include "cloud/lifecycle/cloud_service_context.h"
#include "cloud/lifecycle/cloud_storage.h"
#include "cloud/local/local_paths.h"
#include "cloud/local/local_removal.h"
#include "cloud/records/cloud_link.h"
#include "common/async/offload.h"

#include <set>
#include <utility>

namespace brackmoor::cloud {

namespace bj = boost::json;
using common::Result;
using common::async::Task;

namespace {

// A copy of the link records, taken under their lock.
Task<std::vector<CloudLink>> copied_links(CloudStorage& storage) {
  auto acquiring = storage.links_lock.acquire();
  const common::async::Permit held = co_await std::move(acquiring);
  co_return storage.links();
}

}  // namespace

bj::object cloud_link_view(const CloudLink& link) {
  bj::object view;
  view.emplace("id", link.id);
  view.emplace("connectionId", link.connection_id);
  view.emplace("file", cloud_entry_to_json(link.file));
  view.emplace("workingPath", link.working_path ? bj::value(*link.working_path) : bj::value());
  view.emplace("chatId", link.chat_id);
  view.emplace("projectId", link.project_id);
  view.emplace("projectPath", link.project_path);
  view.emplace("mode", link.mode);
  view.emplace("name", link.name);
  view.emplace("publishedAt", link.published_at ? bj::value(*link.published_at) : bj::value());
  return view;
}

Task<std::expected<bj::object, CloudError>> lookup_cloud_link(CloudStorage& storage, std::string id,
                                                              std::optional<std::string> chat_id) {
  if (!storage.unlocked()) co_return std::unexpected(CloudErrorKind::AppLocked);
  auto copying = copied_links(storage);
  const std::vector<CloudLink> links = co_await std::move(copying);
  for (const CloudLink& link : links) {
    if (link.id == id && (!chat_id || link.chat_id == *chat_id)) co_return cloud_link_view(link);
  }
  co_return std::unexpected(CloudErrorKind::ReferenceMissing);
}

Task<Result<bj::value>> discard_temporary_copies(CloudStorage& storage, CloudServiceContext& context,
                                                 std::vector<std::string> ids, std::string chat_id) {
  if (!storage.unlocked()) co_return std::unexpected(cloud_error_text(CloudErrorKind::AppLocked));
  const std::set<std::string, std::less<>> wanted(ids.begin(), ids.end());
  auto copying = copied_links(storage);
  const std::vector<CloudLink> links = co_await std::move(copying);
  for (const CloudLink& link : links) {
    if (!wanted.contains(link.id) || link.chat_id != chat_id || link.mode != "reference") continue;
    const std::filesystem::path expected = storage.paths().temporary / link.id;
    if (local::paths_differ(link.local_path, expected) || !link.local_identity) continue;
    auto removing = common::async::offload_unless_lost(
        context.pool(),
        [path = expected, identity = *link.local_identity] { return local::remove_verified_file(path, identity); });
    auto removed = co_await std::move(removing);
    if (!removed) co_return std::unexpected(cloud_error_text(CloudErrorKind::Io));
    if (!*removed) co_return std::unexpected(cloud_error_text(removed->error()));
  }
  co_return bj::value(true);
}

}  // namespace brackmoor::cloud
