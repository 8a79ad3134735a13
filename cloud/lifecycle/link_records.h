// The link records as the staging and publishing of cloud files change
// them: read as a copy, saved whole (links.json first, the records in
// memory only once it is written), one chat's link found, a browsed file
// picked, and the links of an abandoned staging undone with their copies.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/records/cloud_link.h"
#include "common/async/task.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::cloud {

class CloudServiceContext;
class CloudStorage;

/// A copy of the link records in file order, taken under their lock.
common::async::Task<std::vector<CloudLink>> read_cloud_links(CloudStorage& storage);

/// Writes exactly `links` to links.json (replacing it whole), then makes
/// them the records in memory. Any failure, the file too large among them,
/// is "Cloud file records could not be read." and changes neither. The
/// caller holds the links write lock around its read, change and save.
common::async::Task<std::expected<void, CloudError>> save_cloud_links(CloudStorage& storage,
                                                                      CloudServiceContext& context,
                                                                      std::vector<CloudLink> links);

/// The first link of that id and chat (and project and mode, when given),
/// in file order: "Cloud reference no longer exists." when none.
common::async::Task<std::expected<CloudLink, CloudError>> find_chat_link(CloudStorage& storage, std::string_view id,
                                                                         std::string_view chat_id,
                                                                         std::optional<std::string_view> project_id,
                                                                         std::optional<std::string_view> mode);

/// The file a listing of the connection showed under that id: "Select a
/// file from the current cloud browser." for one it did not, or a folder.
std::expected<CloudEntry, CloudError> find_browsed_file(CloudStorage& storage, std::string_view connection_id,
                                                        std::string_view file_id);

/// Removes the local copy of each link among `ids` (still the file its
/// identity names; one already gone counts as removed), then drops those
/// links and saves the rest when any went, all under the links write
/// lock. A copy that cannot be removed stops it with nothing dropped.
common::async::Task<std::expected<void, CloudError>> roll_back_staged_links(CloudStorage& storage,
                                                                            CloudServiceContext& context,
                                                                            std::vector<std::string> ids);

}  // namespace brackmoor::cloud
