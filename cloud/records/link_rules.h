// What the cloud operations ask of link records: which links own an Edit
// working copy, which are a chat's references, and dropping links by id.
#pragma once

#include "cloud/records/cloud_link.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::cloud {

/// A set of link identifiers, each once.
using LinkIdSet = std::set<std::string, std::less<>>;

/// The working copy a link owns, as the working-copy index keys it.
struct WorkingCopyOwner {
  std::string chat_id;
  std::string project_path;
  std::string working_path;
  std::string link_id;

  friend bool operator==(const WorkingCopyOwner&, const WorkingCopyOwner&) = default;
};

/// The link's working copy when its mode is exactly "edit" and its working
/// path is one (local::is_cloud_working_path); none otherwise.
std::optional<WorkingCopyOwner> edit_working_copy(const CloudLink& link);

/// True when the link's id is in `ids`, it belongs to `chat_id` and its
/// mode is exactly "reference".
bool is_chat_reference_link(const CloudLink& link, const LinkIdSet& ids, std::string_view chat_id);

/// Removes every link whose id is in `ids`; the others keep their order.
void drop_links_by_id(std::vector<CloudLink>& links, const LinkIdSet& ids);

}  // namespace brackmoor::cloud
