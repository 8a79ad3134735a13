// The file transfers of the HTTP storage drivers (Dropbox, Google Drive,
// Box, OneDrive): the download of a file's content (native Google documents
// exported as CSV or plain text), the creation of a new file and the
// replacement of an existing one's content, each one request through
// send_request or request_json. What a transfer sends is decided before
// anything is sent, by the *_transfer functions, so that it can be read and
// checked as a whole; the tasks only send it. Nothing here retries, lists a
// folder or looks at an answer beyond its body and revision.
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
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::cloud {

/// The MIME type prefix of Google's own document formats (Docs, Sheets,
/// Slides and the rest), which have no bytes of their own to download.
inline constexpr std::string_view kGoogleNativeMimePrefix = "application/vnd.google-apps.";

/// One request of a transfer, whole: what send_request is given.
struct StorageTransfer {
  std::string method;
  std::string url;
  HeaderMap headers;
  std::optional<std::string> body;
  /// Whether a redirect to a storage host is followed (Box and OneDrive
  /// downloads only).
  bool follow_storage_redirect = false;
};

/// A downloaded file's bytes (an export's for a native Google document)
/// and the revision of the answer's "etag" (empty when it gave none).
struct StorageDownload {
  std::string content;
  std::string revision;

  friend bool operator==(const StorageDownload&, const StorageDownload&) = default;
};

/// Whether `mime` begins with kGoogleNativeMimePrefix (bytes, case kept).
bool is_native_google_document(std::string_view mime) noexcept;

/// The format a native Google document is exported in: "text/csv" when
/// its MIME type contains "spreadsheet", else "text/plain".
std::string_view google_export_format(std::string_view mime) noexcept;

/// The "dropbox-api-arg" value of `argument`: compact JSON in which every
/// character from U+007F up is written as \uXXXX (a surrogate pair above
/// U+FFFF), since header values travel as bytes the receiver reads as
/// Latin-1. UndecodableResponse when a text in it is not UTF-8;
/// InvalidRemotePath when the result could not be a header value.
std::expected<std::string, CloudError> dropbox_api_arg(const boost::json::object& argument);

/// A new file's name: InvalidUploadName when it is empty, "." or "..", or
/// holds "/", "\", NUL, LF or CR.
std::expected<void, CloudError> check_upload_name(std::string_view name);

/// `name` as the filename of a form part: each control character
/// (U+0000-U+001F, U+007F-U+009F), quotation mark and backslash is "_".
std::string multipart_filename(std::string_view name);

/// The multipart boundary of `content`: "brackmoor_" and the first 20
/// hex digits of its SHA-256, the same for the same content.
std::string upload_boundary(std::string_view content);

/// The multipart/related body of a Google Drive upload: the metadata JSON
/// part, then the content part, then the closing delimiter.
std::string google_related_body(std::string_view boundary, std::string_view metadata, std::string_view content);

/// The multipart/form-data body of a Box upload: the "attributes" JSON part,
/// then the "file" part named `filename`, then the closing delimiter.
std::string box_form_body(std::string_view boundary, std::string_view attributes, std::string_view filename,
                          std::string_view content);

/// What the download of `entry` sends for a connection of `kind`:
/// FileTooLarge when its listed size is over 25 MiB; InvalidEndpoint for
/// FTP and SFTP, which have no HTTP requests.
std::expected<StorageTransfer, CloudError> download_transfer(CloudKind kind, const CloudEntry& entry);

/// What the creation of `name` in `parent` sends for `connection`, with
/// `boundary` for a multipart body (upload_boundary of the content when
/// none is given): InvalidUploadName, then FileTooLarge for content over
/// 25 MiB; InvalidEndpoint for FTP and SFTP.
std::expected<StorageTransfer, CloudError> create_transfer(const CloudConfig& connection, std::string_view parent,
                                                           std::string_view name, std::string content,
                                                           std::optional<std::string_view> boundary = std::nullopt);

/// What the replacement of `entry`'s content sends for a connection of
/// `kind`, with the version the caller last saw as its condition where the
/// provider takes one: FileTooLarge for content over 25 MiB;
/// NativeDocumentEdit for a native Google document; InvalidCredential for
/// a Google Drive MIME type that cannot be a header value; RemoteChanged
/// for a condition that cannot be one; InvalidEndpoint for FTP and SFTP.
std::expected<StorageTransfer, CloudError> replace_transfer(CloudKind kind, const CloudEntry& entry,
                                                            std::string content,
                                                            std::optional<std::string_view> boundary = std::nullopt);

/// Downloads `entry` of `connection` through `client` (both outliving the
/// task): the errors of download_transfer, then those of send_request.
common::async::Task<std::expected<StorageDownload, CloudError>> download_storage_file(
    const CloudConfig& connection, common::http::Client& client, CloudEntry entry,
    common::async::CancellationToken cancel);

/// Creates `name` in `parent` with `content`: the errors of create_transfer,
/// then the provider's JSON answer or the errors of request_json.
common::async::Task<std::expected<boost::json::object, CloudError>> create_storage_file(
    const CloudConfig& connection, common::http::Client& client, std::string parent, std::string name,
    std::string content, common::async::CancellationToken cancel);

/// Writes `content` over `entry`: the errors of replace_transfer, then the
/// provider's JSON answer or the errors of request_json (RemoteChanged when
/// the file is no longer the version the entry names).
common::async::Task<std::expected<boost::json::object, CloudError>> replace_storage_file(
    const CloudConfig& connection, common::http::Client& client, CloudEntry entry, std::string content,
    common::async::CancellationToken cancel);

}  // namespace brackmoor::cloud
