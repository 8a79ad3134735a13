/*
 * Answers questions about link records by exact, case-sensitive mode text, so a link with any
 * other mode is neither a working copy nor a chat reference, yet can still be dropped by id.
 */
#include "cloud/records/link_rules.h"

#include "cloud/local/local_paths.h"

#include <algorithm>

namespace brackmoor::cloud {

namespace {

constexpr std::string_view kRulesEditMode = "edit";
constexpr std::string_view kRulesReferenceMode = "reference";

}  // namespace

std::optional<WorkingCopyOwner> edit_working_copy(const CloudLink& link) {
  // The test for a value must precede the dereference of working_path.
  if (link.mode != kRulesEditMode || !link.working_path || !local::is_cloud_working_path(*link.working_path)) {
    return std::nullopt;
  }
  return WorkingCopyOwner{link.chat_id, link.project_path, *link.working_path, link.id};
}

bool is_chat_reference_link(const CloudLink& link, const LinkIdSet& ids, std::string_view chat_id) {
  return link.mode == kRulesReferenceMode && link.chat_id == chat_id && ids.contains(link.id);
}

void drop_links_by_id(std::vector<CloudLink>& links, const LinkIdSet& ids) {
  std::erase_if(links, [&ids](const CloudLink& link) { return ids.contains(link.id); });
}

}  // namespace brackmoor::cloud
