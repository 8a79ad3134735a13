// The file delete of the HTTP storage drivers: one request, never for a
// folder, conditional on the revision the caller last saw where the
// provider allows it (Box and OneDrive), and nothing read back from the
// answer. What the request sends is decided here without any network.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/http/storage_request.h"
#include "cloud/records/cloud_config.h"
#include "cloud/records/cloud_kind.h"
#include "cloud/records/cloud_link.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/http/http_client.h"

#include <boost/json/object.hpp>

#include <expected>
#include <string>

namespace brackmoor::cloud {

/// The one request of a delete: a Dropbox call (`dropbox_endpoint` with
/// `dropbox_argument`, through dropbox_rpc) for Dropbox, a DELETE of `url`
/// with `headers` and no body for the other kinds.
struct StorageDeleteRequest {
  std::string url;
  HeaderMap headers;
  std::string dropbox_endpoint;
  boost::json::object dropbox_argument;
};

/// The request that deletes the file `entry` of a connection of `kind`:
/// Dropbox "delete_v2" with only its "path" (the id); Google Drive a DELETE
/// of the file without any condition; Box and OneDrive a DELETE with
/// "if-match" carrying the revision when it is not empty. Every id goes
/// into the URL form-urlencoded. FolderDeleteUnsupported for a folder, of
/// any kind; RemoteChanged for a Box or OneDrive revision that cannot be a
/// header value; InvalidEndpoint for FTP and SFTP, which are not deleted
/// over HTTP.
std::expected<StorageDeleteRequest, CloudError> storage_delete_request(CloudKind kind, const CloudEntry& entry);

/// Deletes the file `entry` of `connection` through `client` (both outlive
/// the task) with the request above; nothing is sent when it cannot be
/// made. The provider's answer is dropped; its refusals are the request
/// layer's errors (409 and 412 RemoteChanged, 401 TokenExpired, ...).
common::async::Task<std::expected<void, CloudError>> delete_storage_file(const CloudConfig& connection,
                                                                         common::http::Client& client, CloudEntry entry,
                                                                         common::async::CancellationToken cancel);

}  // namespace brackmoor::cloud
