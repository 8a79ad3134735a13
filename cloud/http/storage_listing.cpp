#include "cloud/http/storage_listing.h"

#include "cloud/http/provider_entries.h"
#include "cloud/http/storage_request.h"
#include "cloud/http/storage_rules.h"
#include "common/text/text.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

namespace brackmoor::cloud {

namespace {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::Task;

// The fields of a Google Drive file that the entries are made from.
constexpr std::string_view kGoogleListingFields = "nextPageToken,files(id,name,mimeType,size,version,modifiedTime)";

// `text` without its apostrophes and backslashes, so that it cannot leave
// the quotes of a Google Drive query.
std::string listing_query_safe_id(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\'' && c != '\\') out.push_back(c);
  }
  return out;
}

// The folder a Google Drive or Box listing names: the given one, else the
// connection's root.
std::string listing_folder_or_root(const CloudConfig& connection, std::string_view folder) {
  return folder.empty() ? effective_root(connection) : std::string(folder);
}

// One query pair in the form-urlencoded form, after "?" or "&".
void append_listing_query_pair(std::string& url, char separator, std::string_view name, std::string_view value) {
  url.push_back(separator);
  url.append(encode_url_component(name)).push_back('=');
  url.append(encode_url_component(value));
}

ListingPageRequest listing_get(std::string url) {
  ListingPageRequest request;
  request.url = std::move(url);
  return request;
}

ListingPageRequest listing_dropbox_call(std::string endpoint, bj::object argument) {
  ListingPageRequest request;
  request.dropbox_endpoint = std::move(endpoint);
  request.dropbox_argument = std::move(argument);
  return request;
}

}  // namespace

std::expected<ListingPlan, CloudError> plan_storage_listing(const CloudConfig& connection, std::string_view folder) {
  ListingPlan plan;
  plan.kind = connection.type;
  switch (connection.type) {
    case CloudKind::Dropbox: {
      const std::string_view path = folder == "root" ? std::string_view() : folder;
      bj::object argument;
      argument.emplace("path", path);
      argument.emplace("limit", 1000);
      plan.first = listing_dropbox_call("list_folder", std::move(argument));
      return plan;
    }
    case CloudKind::Gdrive: {
      const std::string id = listing_query_safe_id(listing_folder_or_root(connection, folder));
      std::string url = "https://";
      url.append(kGoogleApiHost).append("/drive/v3/files");
      append_listing_query_pair(url, '?', "q", "'" + id + "' in parents and trashed = false");
      append_listing_query_pair(url, '&', "fields", kGoogleListingFields);
      append_listing_query_pair(url, '&', "pageSize", "1000");
      append_listing_query_pair(url, '&', "supportsAllDrives", "true");
      append_listing_query_pair(url, '&', "includeItemsFromAllDrives", "true");
      plan.first = listing_get(std::move(url));
      return plan;
    }
    case CloudKind::Box: {
      std::string url = "https://";
      url.append(kBoxApiHost)
          .append("/2.0/folders/")
          .append(encode_url_component(listing_folder_or_root(connection, folder)))
          .append("/items?limit=1000&usemarker=true&fields=id,name,type,size,etag,modified_at");
      plan.first = listing_get(std::move(url));
      return plan;
    }
    case CloudKind::Onedrive: {
      std::string url = "https://";
      url.append(kGraphHost).append("/v1.0/me/drive/");
      if (folder.empty() || folder == "root") {
        url.append("root");
      } else {
        url.append("items/").append(encode_url_component(folder));
      }
      url.append("/children?$top=200");
      plan.first = listing_get(std::move(url));
      return plan;
    }
    case CloudKind::Ftp:
    case CloudKind::Sftp:
      break;
  }
  return std::unexpected(CloudErrorKind::InvalidEndpoint);
}

std::optional<std::string> listing_continuation(CloudKind kind, const bj::object& page) {
  const auto string_member = [&page](std::string_view key) -> const bj::string* {
    const bj::value* member = page.if_contains(key);
    return member != nullptr && member->is_string() ? &member->get_string() : nullptr;
  };
  switch (kind) {
    case CloudKind::Dropbox: {
      const bj::value* more = page.if_contains("has_more");
      if (more == nullptr || !more->is_bool() || !more->get_bool()) return std::nullopt;
      const bj::string* cursor = string_member("cursor");
      if (cursor == nullptr) return std::nullopt;
      return std::string(*cursor);
    }
    case CloudKind::Gdrive:
    case CloudKind::Onedrive: {
      const bj::string* next = string_member(kind == CloudKind::Gdrive ? "nextPageToken" : "@odata.nextLink");
      if (next == nullptr) return std::nullopt;
      return std::string(*next);
    }
    case CloudKind::Box: {
      const bj::string* marker = string_member("next_marker");
      if (marker == nullptr || marker->empty()) return std::nullopt;
      return std::string(*marker);
    }
    case CloudKind::Ftp:
    case CloudKind::Sftp:
      break;
  }
  return std::nullopt;
}

ListingPageRequest next_listing_request(const ListingPlan& plan, const std::string& continuation) {
  switch (plan.kind) {
    case CloudKind::Dropbox: {
      bj::object argument;
      argument.emplace("cursor", continuation);
      return listing_dropbox_call("list_folder/continue", std::move(argument));
    }
    case CloudKind::Gdrive: {
      std::string url = plan.first.url;
      append_listing_query_pair(url, '&', "pageToken", continuation);
      return listing_get(std::move(url));
    }
    case CloudKind::Box:
      return listing_get(plan.first.url + "&marker=" + encode_url_component(continuation));
    case CloudKind::Onedrive:
    case CloudKind::Ftp:
    case CloudKind::Sftp:
      break;
  }
  // Microsoft Graph hands out the whole URL of the next page; the request
  // layer keeps it to the Graph host.
  return listing_get(continuation);
}

bool compare_listed_entries(const CloudEntry& a, const CloudEntry& b) {
  if (a.folder != b.folder) return a.folder;
  // std::string compares its bytes unsigned, a prefix first.
  return common::text::to_lower(a.name) < common::text::to_lower(b.name);
}

void sort_listed_entries(std::vector<CloudEntry>& entries) {
  struct Keyed {
    bool folder;
    std::string key;
    std::size_t index;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    keyed.push_back({entries[i].folder, common::text::to_lower(entries[i].name), i});
  }
  std::ranges::stable_sort(keyed, [](const Keyed& a, const Keyed& b) {
    if (a.folder != b.folder) return a.folder;
    return a.key < b.key;
  });
  std::vector<CloudEntry> sorted;
  sorted.reserve(entries.size());
  for (const Keyed& k : keyed) sorted.push_back(std::move(entries[k.index]));
  entries = std::move(sorted);
}

Task<std::expected<std::vector<CloudEntry>, CloudError>> walk_listing_pages(ListingPlan plan, std::string parent,
                                                                            ListingPageFetch fetch,
                                                                            CancellationToken cancel) {
  std::vector<CloudEntry> entries;
  ListingPageRequest request = plan.first;
  for (std::size_t pages = 0;; ++pages) {
    if (pages == kListingPageLimit) {
      co_return std::unexpected(CloudError::response_failed(std::string(kListingTooLargeText)));
    }
    if (cancel.is_cancelled()) co_return std::unexpected(CloudError(CloudErrorKind::Cancelled));
    auto fetching = fetch(request);
    auto page = co_await std::move(fetching);
    if (!page) co_return std::unexpected(std::move(page.error()));
    auto items = page_entries(plan.kind, *page, kListingEntryLimit - entries.size());
    if (!items) co_return std::unexpected(std::move(items.error()));
    for (CloudEntry& item : *items) item.parent = parent;
    entries.insert(entries.end(), std::make_move_iterator(items->begin()), std::make_move_iterator(items->end()));
    const auto continuation = listing_continuation(plan.kind, *page);
    if (!continuation) break;
    request = next_listing_request(plan, *continuation);
  }
  sort_listed_entries(entries);
  co_return entries;
}

Task<std::expected<std::vector<CloudEntry>, CloudError>> list_storage_folder(const CloudConfig& connection,
                                                                             common::http::Client& client,
                                                                             std::string folder,
                                                                             CancellationToken cancel) {
  auto plan = plan_storage_listing(connection, folder);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  ListingPageFetch fetch =
      [&connection, &client,
       cancel](const ListingPageRequest& request) -> Task<std::expected<boost::json::object, CloudError>> {
    if (!request.dropbox_endpoint.empty()) {
      return dropbox_rpc(connection, client, request.dropbox_endpoint, request.dropbox_argument, cancel);
    }
    return request_json(connection, client, "GET", request.url, {}, std::nullopt, cancel);
  };
  auto walking = walk_listing_pages(std::move(*plan), std::move(folder), std::move(fetch), std::move(cancel));
  co_return co_await std::move(walking);
}

}  // namespace brackmoor::cloud
