// The chat's staged cloud files as links: the public view of one link, and
// the removal of the temporary copies of references that were never read.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::cloud {

class CloudServiceContext;
class CloudStorage;
struct CloudLink;

/// {"id", "connectionId", "file", "workingPath", "chatId", "projectId",
/// "projectPath", "mode", "name", "publishedAt"}: what a link shows.
boost::json::object cloud_link_view(const CloudLink& link);

/// The view of the first link, in file order, of that id (and of that
/// chat when one is given): "Cloud reference no longer exists." when none.
common::async::Task<std::expected<boost::json::object, CloudError>> lookup_cloud_link(
    CloudStorage& storage, std::string id, std::optional<std::string> chat_id);

/// "cloud-discard-temp": removes the temporary copies of the chat's
/// references among `ids` (each still the file it recorded); true. Edit
/// links, other chats' links and copies already gone are left as they are.
common::async::Task<common::Result<boost::json::value>> discard_temporary_copies(CloudStorage& storage,
                                                                                 CloudServiceContext& context,
                                                                                 std::vector<std::string> ids,
                                                                                 std::string chat_id);

/// "cloud:read": an Edit attachment's stored record; a Reference's text
/// object {"id", "kind", "name", "chatId", "content", "sha256", "bytes",
/// "cloud", "readOnly"}, from its temporary copy or downloaded again, the
/// copy removed whatever the read gave.
common::async::Task<common::Result<boost::json::value>> read_cloud_attachment(
    CloudStorage& storage, CloudServiceContext& context, std::string id, std::string chat_id, std::string project_id,
    std::string project_folder, common::async::CancellationToken cancel, common::async::CancellationToken scope);

}  // namespace brackmoor::cloud
