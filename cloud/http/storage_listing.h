// The folder listing of the HTTP storage drivers: a folder's pages walked
// one after another by the provider's paging protocol, each page's items
// made into entries, at most 100 pages and 100,000 entries, the result with
// its folders first and then by name. What each page request sends, where
// the next page starts and how the entries are ordered is decided here
// without any network, so that the walk can be followed request by request.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/records/cloud_config.h"
#include "cloud/records/cloud_kind.h"
#include "cloud/records/cloud_link.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/http/http_client.h"

#include <boost/json/object.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::cloud {

/// The most pages one listing requests.
inline constexpr std::size_t kListingPageLimit = 100;
/// The most entries one listing collects.
inline constexpr std::size_t kListingEntryLimit = 100'000;
/// The text of the failure of a listing that needs more pages than that.
inline constexpr std::string_view kListingTooLargeText =
    "This folder is too large to list. Choose a smaller root folder.";

/// One page request: a Dropbox call (`dropbox_endpoint` with
/// `dropbox_argument`, through dropbox_rpc) for Dropbox, a GET of `url`
/// without body or extra header for the other kinds.
struct ListingPageRequest {
  std::string url;
  std::string dropbox_endpoint;
  boost::json::object dropbox_argument;

  friend bool operator==(const ListingPageRequest&, const ListingPageRequest&) = default;
};

/// Where one listing starts and how its next pages are asked for.
struct ListingPlan {
  CloudKind kind = CloudKind::Dropbox;
  /// The first page's request.
  ListingPageRequest first;
};

/// The plan of listing `folder` of `connection`. Dropbox: "root" and the
/// empty text are the top folder, sent as the empty path. Google Drive and
/// Box: the empty text is the connection's effective root; Google Drive's
/// folder loses every apostrophe and backslash. OneDrive: the empty text
/// and "root" are the drive's top folder, any other text an item id.
/// InvalidEndpoint for FTP and SFTP, which are not listed over HTTP.
std::expected<ListingPlan, CloudError> plan_storage_listing(const CloudConfig& connection, std::string_view folder);

/// What a page gives to ask for the next one: Dropbox's "cursor" when
/// "has_more" is true, Google Drive's "nextPageToken" and OneDrive's
/// "@odata.nextLink" when they are strings (an empty one too), Box's
/// "next_marker" when it is a non-empty string; none otherwise.
std::optional<std::string> listing_continuation(CloudKind kind, const boost::json::object& page);

/// The request of the page after the one that gave `continuation`.
ListingPageRequest next_listing_request(const ListingPlan& plan, const std::string& continuation);

/// The listing order: folders before files, then the names in full Unicode
/// lower case compared as UTF-8 bytes (a prefix first).
bool compare_listed_entries(const CloudEntry& a, const CloudEntry& b);

/// `entries` stably sorted by compare_listed_entries, each name lowered
/// once.
void sort_listed_entries(std::vector<CloudEntry>& entries);

/// Fetches one page as a JSON object.
using ListingPageFetch =
    std::function<common::async::Task<std::expected<boost::json::object, CloudError>>(const ListingPageRequest&)>;

/// The walk of one listing by `plan`, each page fetched by `fetch` and
/// awaited before the next: Cancelled when `cancel` fired before a page;
/// ResponseFailed with kListingTooLargeText when the 100th page still has
/// more; FileTooLarge past 100,000 entries; a failure of `fetch` or of the
/// page's items as it is. Every entry's parent is `parent`; the entries
/// come back sorted. Nothing gathered before a failure is returned.
common::async::Task<std::expected<std::vector<CloudEntry>, CloudError>> walk_listing_pages(
    ListingPlan plan, std::string parent, ListingPageFetch fetch, common::async::CancellationToken cancel);

/// The entries of `folder` of `connection` through `client` (both outlive
/// the task), by the plan above with the request layer's answers: the
/// provider's statuses and answers as cloud errors, a continuation URL off
/// the kind's API hosts InvalidEndpoint.
common::async::Task<std::expected<std::vector<CloudEntry>, CloudError>> list_storage_folder(
    const CloudConfig& connection, common::http::Client& client, std::string folder,
    common::async::CancellationToken cancel);

}  // namespace brackmoor::cloud
