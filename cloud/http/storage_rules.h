// The fixed rules of the HTTP storage providers' requests: which API hosts a
// connection of each kind may reach, which storage hosts a download may be
// redirected to, how an id or a name goes into a URL, which header values
// may be sent, and what each HTTP status means for a cloud operation.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/records/cloud_kind.h"
#include "common/url/url.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::cloud {

/// The most bytes of one answer body held in memory (25 MiB).
inline constexpr std::size_t kStorageAnswerLimit = 26'214'400;

/// The providers' public API hosts.
inline constexpr std::string_view kDropboxApiHost = "api.dropboxapi.com";
inline constexpr std::string_view kDropboxContentHost = "content.dropboxapi.com";
inline constexpr std::string_view kGoogleApiHost = "www.googleapis.com";
inline constexpr std::string_view kBoxApiHost = "api.box.com";
inline constexpr std::string_view kBoxUploadHost = "upload.box.com";
inline constexpr std::string_view kGraphHost = "graph.microsoft.com";

/// `url` parsed, when it is an https URL on port 443 without user name or
/// password whose host is one of the API hosts of `kind` (none for FTP and
/// SFTP); InvalidEndpoint otherwise.
std::expected<common::url::Url, CloudError> check_api_url(CloudKind kind, std::string_view url);

/// Whether `url` is an https URL on port 443 without user name or password
/// whose host (letters lowered) is one of the providers' storage domains
/// for pre-authorised downloads, or a name under one of them ("x.", then
/// the domain).
bool is_allowed_storage_redirect(const common::url::Url& url);

/// The target of a redirect: `location` (visible ASCII, tab allowed)
/// resolved as a URL reference against `base`, the URL of the request that
/// was answered with it; none when it is not such text or does not resolve.
std::optional<common::url::Url> resolve_redirect_location(const common::url::Url& base, std::string_view location);

/// `text` by the application/x-www-form-urlencoded byte serializer: A-Z,
/// a-z, 0-9, "*", "-", "." and "_" stay, a space becomes "+", every other
/// byte is "%" and two upper-case hex digits.
std::string encode_url_component(std::string_view text);

/// Whether `value` may be sent as a header value: no byte below 0x20 other
/// than tab, and no 0x7F.
bool is_valid_header_value(std::string_view value) noexcept;

/// Whether `name` is an HTTP token, the only thing a header name may be.
bool is_valid_header_name(std::string_view name) noexcept;

/// The revision an "etag" header gives: its value when every byte is
/// visible ASCII (0x20-0x7E) or tab, else empty; empty without the header.
std::string etag_revision(const std::optional<std::string>& etag);

/// What a final answer's status means: none for 200-299 other than 202;
/// 202 ProviderPreparing, 401 TokenExpired, 409 and 412 RemoteChanged, any
/// other status RequestFailed carrying it.
std::optional<CloudError> storage_status_error(std::uint16_t status);

/// Whether the status asks the client to look elsewhere (301, 302, 303,
/// 307, 308).
bool is_redirect_status(std::uint16_t status) noexcept;

/// Whether a "content-length" value announces more than
/// kStorageAnswerLimit bytes. A value that is not all decimal digits
/// announces nothing here (the client refuses such framing itself).
bool announces_too_much(std::string_view content_length) noexcept;

}  // namespace brackmoor::cloud
