#include "cloud/http/storage_delete.h"

#include "cloud/http/storage_rules.h"

#include <optional>
#include <string_view>
#include <utility>

namespace brackmoor::cloud {

namespace {

using common::async::CancellationToken;
using common::async::Task;

// A DELETE of `path` and the encoded id on `host`; when `conditional`, it
// holds only while the file still has the entry's revision, if it has one.
std::expected<StorageDeleteRequest, CloudError> conditional_delete_request(std::string_view host, std::string_view path,
                                                                           const CloudEntry& entry, bool conditional) {
  StorageDeleteRequest request;
  request.url.append("https://").append(host).append(path).append(encode_url_component(entry.id));
  if (conditional && !entry.revision.empty()) {
    // A revision that cannot be sent cannot be the one the provider holds.
    if (!is_valid_header_value(entry.revision)) return std::unexpected(CloudErrorKind::RemoteChanged);
    request.headers.push_back({"if-match", entry.revision, false});
  }
  return request;
}

}  // namespace

std::expected<StorageDeleteRequest, CloudError> storage_delete_request(CloudKind kind, const CloudEntry& entry) {
  if (entry.folder) return std::unexpected(CloudErrorKind::FolderDeleteUnsupported);
  switch (kind) {
    case CloudKind::Dropbox: {
      StorageDeleteRequest request;
      request.dropbox_endpoint = "delete_v2";
      request.dropbox_argument.emplace("path", entry.id);
      return request;
    }
    case CloudKind::Gdrive:
      return conditional_delete_request(kGoogleApiHost, "/drive/v3/files/", entry, false);
    case CloudKind::Box:
      return conditional_delete_request(kBoxApiHost, "/2.0/files/", entry, true);
    case CloudKind::Onedrive:
      return conditional_delete_request(kGraphHost, "/v1.0/me/drive/items/", entry, true);
    case CloudKind::Ftp:
    case CloudKind::Sftp:
      break;
  }
  return std::unexpected(CloudErrorKind::InvalidEndpoint);
}

Task<std::expected<void, CloudError>> delete_storage_file(const CloudConfig& connection, common::http::Client& client,
                                                          CloudEntry entry, CancellationToken cancel) {
  auto request = storage_delete_request(connection.type, entry);
  if (!request) co_return std::unexpected(std::move(request.error()));
  if (!request->dropbox_endpoint.empty()) {
    auto calling = dropbox_rpc(connection, client, std::move(request->dropbox_endpoint),
                               std::move(request->dropbox_argument), std::move(cancel));
    auto answer = co_await std::move(calling);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::expected<void, CloudError>();
  }
  auto deleting = request_json(connection, client, "DELETE", std::move(request->url), std::move(request->headers),
                               std::nullopt, std::move(cancel));
  auto answer = co_await std::move(deleting);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, CloudError>();
}

}  // namespace brackmoor::cloud
