// links.json: one compact JSON array of link records, read and written as
// a whole. The bytes come from and go to the file through the cloud
// storage's file layer; this is only their form.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/records/cloud_link.h"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::cloud {

/// The largest links.json, and the largest connections.enc and the text
/// inside it, in bytes.
inline constexpr std::size_t kCloudRecordFileLimit = 16'777'216;

/// The links of a links.json text: one JSON array (white space around it
/// allowed) of link objects. A text over the limit, one that is no array,
/// or any element that is no readable link gives RecordsUnreadable, and
/// nothing of the list is used.
std::expected<std::vector<CloudLink>, CloudError> cloud_links_from_text(std::string_view text);

/// The compact text of `links` ("[", the links separated by ",", "]");
/// RecordsUnreadable when it would be longer than the limit.
std::expected<std::string, CloudError> cloud_links_text(const std::vector<CloudLink>& links);

}  // namespace brackmoor::cloud
