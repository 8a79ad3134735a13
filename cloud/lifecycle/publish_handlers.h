// "cloud-publish": the edited working copy of a file staged for Edit sent
// back over the cloud file it came from. Only the working copy recorded
// for this chat and project is sent (a regular file of at most 25 MB
// inside the project's ".brackmoor-cloud", no link on the way, the same
// file throughout), only while the remote file still has the content
// staged or last published, and the link then records what was published.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/lifecycle/cloud_request.h"
#include "cloud/local/file_identity.h"
#include "cloud/records/cloud_link.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <filesystem>
#include <string>

namespace brackmoor::cloud {

class CloudDriver;
class CloudServiceContext;
class CloudStorage;

/// An Edit link's working copy as it was read for publishing.
struct WorkingCopyRead {
  /// The canonical project folder, and the directory it was.
  std::filesystem::path project;
  local::FileIdentity project_identity;
  /// The working copy's canonical path, and the file it was throughout.
  std::filesystem::path path;
  local::FileIdentity identity;
  std::string content;
};

/// Finds and reads the link's working copy, blocking: the project folder
/// resolved and proven; the copy the one the link records below it (its
/// workingPath under ".brackmoor-cloud", its localPath that folder joined
/// with it), with no link on the way and strictly inside the project; one
/// regular file of at most 25 MB from its opening to the end of its read.
std::expected<WorkingCopyRead, CloudError> read_working_copy(const CloudLink& link,
                                                             const std::filesystem::path& project_folder);

/// The remote side of a publication through `driver`: the file `entry`
/// names read first, which must hash to `base_hash` ("The remote file
/// changed. Download a new working copy before publishing."); `content`
/// written over it; the file read again, which must hash to
/// `content_hash`; the entry's folder listed again for the file's new
/// entry. A verification that fails in either way: "Publish verification
/// failed. Inspect the remote file before retrying.".
common::async::Task<std::expected<CloudEntry, CloudError>> cloud_publish_operation(
    const CloudDriver& driver, CloudEntry entry, std::string base_hash, std::string content, std::string content_hash,
    common::async::CancellationToken cancel);

/// Publishes the chat's Edit link `link_id`: {"published": true, "name"}.
/// The link records the publication (its new entry, baseHash, localIdentity
/// and publishedAt) once the upload succeeded, also when the request was
/// withdrawn or the app locked meanwhile, which are still the answer.
common::async::Task<std::expected<boost::json::object, CloudError>> publish_cloud_working_copy(
    CloudStorage& storage, CloudServiceContext& context, std::string link_id, std::string chat_id,
    ChatProjectScope project, common::async::CancellationToken cancel);

/// The request around it: its CloudError as the core's error.
common::async::Task<common::Result<boost::json::value>> publish_cloud_edit(CloudStorage& storage,
                                                                           CloudServiceContext& context,
                                                                           std::string link_id, std::string chat_id,
                                                                           ChatProjectScope project,
                                                                           common::async::CancellationToken cancel);

}  // namespace brackmoor::cloud
