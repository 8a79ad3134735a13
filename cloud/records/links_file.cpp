/*
 * Converts between the text of links.json and link records, holding both directions to
 * kCloudRecordFileLimit. Each failure here, whether of size, syntax or a single link, becomes the
 * same RecordsUnreadable, so a caller cannot learn from it which check refused.
 */
#include "cloud/records/links_file.h"

#include "cloud/records/record_members.h"
#include "common/json/json.h"

#include <boost/json/array.hpp>

#include <utility>

namespace brackmoor::cloud {

namespace {

// The written form is grown from here.
constexpr std::size_t kLinksFirstRoom = 128;

}  // namespace

std::expected<std::vector<CloudLink>, CloudError> cloud_links_from_text(std::string_view text) {
  const CloudError unreadable(CloudErrorKind::RecordsUnreadable);
  // Tested before parsing, so an oversized text costs no parse; exactly 16,777,216 bytes still
  // pass.
  if (text.size() > kCloudRecordFileLimit) return std::unexpected(unreadable);
  // A member named twice keeps its last value, in the first one's place.
  auto parsed = common::json::parse(text);
  if (!parsed) return std::unexpected(unreadable);
  auto links = record_members::read_each<CloudLink>(*parsed, cloud_link_from_json);
  if (!links) return std::unexpected(unreadable);
  return std::move(*links);
}

std::expected<std::string, CloudError> cloud_links_text(const std::vector<CloudLink>& links) {
  bj::array values;
  values.reserve(links.size());
  for (const CloudLink& link : links) values.emplace_back(cloud_link_to_json(link));
  std::string text;
  text.reserve(kLinksFirstRoom);
  // The limit applies to the finished text, however few links it holds.
  if (!common::json::write_limited(text, values, kCloudRecordFileLimit)) {
    return std::unexpected(CloudError(CloudErrorKind::RecordsUnreadable));
  }
  return text;
}

}  // namespace brackmoor::cloud
