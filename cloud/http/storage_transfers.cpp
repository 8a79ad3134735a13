/*
 * Builds the HTTP requests that download, create and replace one file at a storage provider, and
 * runs them. Each coroutine at the end first has a StorageTransfer built, which needs no network
 * and can fail on its own, then moves its parts into send_request or request_json. The builders
 * check the size limit and choose by provider kind the host, method, headers and body form: raw
 * bytes, or a multipart body with JSON metadata. When the entry names a version, a replacement
 * carries it, so that a file changed meanwhile comes back as RemoteChanged instead of being
 * overwritten.
 */
#include "cloud/http/storage_transfers.h"

#include "cloud/http/storage_rules.h"
#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/text/text.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <utility>

namespace brackmoor::cloud {

namespace {

namespace bj = boost::json;
using common::async::CancellationToken;
using common::async::Task;

constexpr std::string_view kTransferCrlf = "\r\n";
constexpr std::string_view kOctetStream = "application/octet-stream";
// Twenty hex digits are 80 bits of the digest; with the brackmoor_ prefix the boundary has 30
// characters, under the 70 that MIME allows.
constexpr std::size_t kBoundaryDigestDigits = 20;

// Nothing is escaped here: the caller passes a path that starts with a slash and has its variable
// pieces already encoded.
std::string transfer_url(std::string_view host, std::string_view path_and_query) {
  std::string url = "https://";
  url.append(host).append(path_and_query);
  return url;
}

// The parent with every trailing "/" removed.
std::string_view without_trailing_slashes(std::string_view folder) {
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  return folder;
}

// The compact JSON text of `object` for a request body part. Texts that are
// not UTF-8 cannot be written as JSON strings.
std::expected<std::string, CloudError> transfer_json_text(const bj::object& object) {
  std::string text = common::json::to_string(bj::value(object));
  if (!common::text::is_valid_utf8(text)) return std::unexpected(CloudErrorKind::UndecodableResponse);
  return text;
}

// Writes the low 16 bits of unit as four lower-case hex digits, highest first, so 0xE9 ends in
// 00e9. Higher bits are dropped, so the caller has to split a larger code point into surrogates.
void append_unicode_escape(std::string& out, std::uint32_t unit) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kDigits[(unit >> shift) & 0xF]);
}

// Shared by create and replace, which differ only in the argument. The body is the bare file, so
// the path and write mode travel in the dropbox-api-arg header, and the argument has to be made
// fit for a header first.
std::expected<StorageTransfer, CloudError> dropbox_upload_transfer(bj::object argument, std::string content) {
  auto arg = dropbox_api_arg(argument);
  if (!arg) return std::unexpected(std::move(arg.error()));
  StorageTransfer transfer;
  transfer.method = "POST";
  transfer.url = transfer_url(kDropboxContentHost, "/2/files/upload");
  transfer.headers.push_back({"content-type", std::string(kOctetStream), false});
  transfer.headers.push_back({"dropbox-api-arg", std::move(*arg), false});
  transfer.body = std::move(content);
  return transfer;
}

// Shared by create and replace. The file's name goes out twice: unchanged in the attributes JSON,
// and in the file part's header after multipart_filename has replaced what could break the quoted
// string.
std::expected<StorageTransfer, CloudError> box_upload_transfer(std::string path, bj::object attributes,
                                                               std::string_view name, std::string_view content,
                                                               std::string_view boundary) {
  auto text = transfer_json_text(attributes);
  if (!text) return std::unexpected(std::move(text.error()));
  StorageTransfer transfer;
  transfer.method = "POST";
  transfer.url = transfer_url(kBoxUploadHost, path);
  transfer.headers.push_back({"content-type", "multipart/form-data; boundary=" + std::string(boundary), false});
  transfer.body = box_form_body(boundary, *text, multipart_filename(name), content);
  return transfer;
}

// The "if-match" of a replacement, when the entry names a version; a value
// that cannot be sent cannot name the file's version either.
std::expected<void, CloudError> add_version_condition(HeaderMap& headers, const std::string& version) {
  // Without a version no condition is sent, and the provider then replaces whatever the file holds
  // at that moment.
  if (version.empty()) return {};
  if (!is_valid_header_value(version)) return std::unexpected(CloudErrorKind::RemoteChanged);
  headers.push_back({"if-match", version, false});
  return {};
}

std::expected<StorageTransfer, CloudError> create_for_kind(const CloudConfig& connection, std::string_view parent,
                                                           std::string_view name, std::string content,
                                                           std::optional<std::string_view> boundary) {
  // The string views chosen below may point into root, so it has to live until the request is
  // built.
  const std::string root = effective_root(connection);
  switch (connection.type) {
    case CloudKind::Dropbox: {
      // Dropbox addresses by path, and its root is the empty path: the parents "root", "" and "/"
      // all give "/name", while "/docs/" gives "/docs/name".
      const std::string_view folder = parent == "root" ? std::string_view() : without_trailing_slashes(parent);
      bj::object argument;
      argument["path"] = std::string(folder) + "/" + std::string(name);
      argument["mode"] = "add";
      // With autorename off and strict_conflict on, an existing file of that name is a conflict,
      // even with the same content, rather than the cause of a renamed copy. Dropbox answers it
      // with 409, which storage_status_error turns into RemoteChanged.
      argument["autorename"] = false;
      argument["strict_conflict"] = true;
      return dropbox_upload_transfer(std::move(argument), std::move(content));
    }
    case CloudKind::Gdrive: {
      bj::object metadata;
      metadata["name"] = name;
      metadata["parents"] = bj::array{bj::value(parent.empty() ? std::string_view(root) : parent)};
      auto text = transfer_json_text(metadata);
      if (!text) return std::unexpected(std::move(text.error()));
      const std::string chosen = boundary ? std::string(*boundary) : upload_boundary(content);
      StorageTransfer transfer;
      transfer.method = "POST";
      transfer.url = transfer_url(kGoogleApiHost, "/upload/drive/v3/files?uploadType=multipart&supportsAllDrives=true");
      transfer.headers.push_back({"content-type", "multipart/related; boundary=" + chosen, false});
      transfer.body = google_related_body(chosen, *text, content);
      return transfer;
    }
    case CloudKind::Box: {
      bj::object attributes;
      attributes["name"] = name;
      attributes["parent"] = bj::object{{"id", parent.empty() ? std::string_view(root) : parent}};
      const std::string chosen = boundary ? std::string(*boundary) : upload_boundary(content);
      return box_upload_transfer("/api/2.0/files/content", std::move(attributes), name, content, chosen);
    }
    case CloudKind::Onedrive: {
      // An empty parent is the connection's root folder, as for Google
      // Drive and Box; without it the URL would name no folder at all.
      const std::string_view target = parent.empty() ? std::string_view(root) : parent;
      // The colons set off a path relative to the folder: the root gives root:/a.txt:/content, a
      // folder with the id 42 gives items/42:/a.txt:/content. Encoding turns a colon or slash in
      // the id or name into a percent escape, so neither can end that section early.
      const std::string folder = target == "root" ? std::string("root") : "items/" + encode_url_component(target);
      StorageTransfer transfer;
      transfer.method = "PUT";
      transfer.url =
          transfer_url(kGraphHost, "/v1.0/me/drive/" + folder + ":/" + encode_url_component(name) + ":/content");
      transfer.headers.push_back({"content-type", std::string(kOctetStream), false});
      // Makes the PUT a pure create: it may succeed only while nothing has that name, and a 409 or
      // 412 otherwise becomes RemoteChanged.
      transfer.headers.push_back({"if-none-match", "*", false});
      transfer.body = std::move(content);
      return transfer;
    }
    case CloudKind::Ftp:
    case CloudKind::Sftp:
      break;
  }
  return std::unexpected(CloudErrorKind::InvalidEndpoint);
}

std::expected<StorageTransfer, CloudError> replace_for_kind(CloudKind kind, const CloudEntry& entry,
                                                            std::string content,
                                                            std::optional<std::string_view> boundary) {
  switch (kind) {
    case CloudKind::Dropbox: {
      bj::object argument;
      argument["path"] = entry.id;
      // The update mode names the revision the entry was listed with, and Dropbox writes only
      // while that is still the current one. With autorename off, a mismatch is an error and not a
      // conflicted copy.
      argument["mode"] = bj::object{{".tag", "update"}, {"update", entry.revision}};
      argument["autorename"] = false;
      argument["mute"] = true;
      return dropbox_upload_transfer(std::move(argument), std::move(content));
    }
    case CloudKind::Gdrive: {
      // Native documents are downloaded as text or CSV exports (see download_transfer), so such
      // bytes are not the document's own content and must not replace it.
      if (is_native_google_document(entry.mime)) return std::unexpected(CloudErrorKind::NativeDocumentEdit);
      // The listed type goes back with the new bytes, or the generic binary type when there is
      // none. It comes from the entry, so it is vetted before it becomes a header.
      const std::string type = entry.mime.empty() ? std::string(kOctetStream) : entry.mime;
      if (!is_valid_header_value(type)) return std::unexpected(CloudErrorKind::InvalidCredential);
      StorageTransfer transfer;
      transfer.method = "PATCH";
      transfer.url = transfer_url(kGoogleApiHost, "/upload/drive/v3/files/" + encode_url_component(entry.id) +
                                                      "?uploadType=media&supportsAllDrives=true");
      transfer.headers.push_back({"content-type", type, false});
      // The condition here comes from entry.etag, while Box and OneDrive below use entry.revision.
      if (auto condition = add_version_condition(transfer.headers, entry.etag); !condition) {
        return std::unexpected(std::move(condition.error()));
      }
      transfer.body = std::move(content);
      return transfer;
    }
    case CloudKind::Box: {
      bj::object attributes;
      attributes["name"] = entry.name;
      const std::string chosen = boundary ? std::string(*boundary) : upload_boundary(content);
      auto transfer = box_upload_transfer("/api/2.0/files/" + encode_url_component(entry.id) + "/content",
                                          std::move(attributes), entry.name, content, chosen);
      if (!transfer) return transfer;
      if (auto condition = add_version_condition(transfer->headers, entry.revision); !condition) {
        return std::unexpected(std::move(condition.error()));
      }
      return transfer;
    }
    case CloudKind::Onedrive: {
      StorageTransfer transfer;
      transfer.method = "PUT";
      transfer.url = transfer_url(kGraphHost, "/v1.0/me/drive/items/" + encode_url_component(entry.id) + "/content");
      transfer.headers.push_back({"content-type", std::string(kOctetStream), false});
      if (auto condition = add_version_condition(transfer.headers, entry.revision); !condition) {
        return std::unexpected(std::move(condition.error()));
      }
      transfer.body = std::move(content);
      return transfer;
    }
    case CloudKind::Ftp:
    case CloudKind::Sftp:
      break;
  }
  return std::unexpected(CloudErrorKind::InvalidEndpoint);
}

}  // namespace

bool is_native_google_document(std::string_view mime) noexcept { return mime.starts_with(kGoogleNativeMimePrefix); }

// A type that contains "spreadsheet" exports as CSV and every other one as plain text, so
// application/vnd.google-apps.spreadsheet gives text/csv.
std::string_view google_export_format(std::string_view mime) noexcept {
  return mime.find("spreadsheet") != std::string_view::npos ? "text/csv" : "text/plain";
}

// Serializes the argument and rewrites each character from U+007F up as a JSON escape, so the
// header is plain ASCII yet decodes to the same JSON. Text that is not UTF-8 is refused first; the
// loop relies on that for a sequence length above zero and a decoded character to read.
std::expected<std::string, CloudError> dropbox_api_arg(const boost::json::object& argument) {
  const std::string text = common::json::to_string(bj::value(argument));
  if (!common::text::is_valid_utf8(text)) return std::unexpected(CloudErrorKind::UndecodableResponse);
  // Bytes from 0x7F up occur only inside strings, so each character they
  // make can be written as its escape in place.
  std::string arg;
  arg.reserve(text.size());
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto lead = static_cast<unsigned char>(rest.front());
    if (lead < 0x7F) {
      arg.push_back(rest.front());
      rest.remove_prefix(1);
      continue;
    }
    const std::size_t length = common::text::utf8_sequence_length(rest);
    const std::u32string decoded = common::text::decode_utf8(rest.substr(0, length));
    const char32_t c = decoded.front();
    // A JSON escape holds 16 bits, so characters beyond U+FFFF take a surrogate pair. For U+1F600
    // the offset is 0xF600: its upper ten bits, 0x3D, give d83d and its lower ten, 0x200, give
    // de00.
    if (c > 0xFFFF) {
      const std::uint32_t offset = static_cast<std::uint32_t>(c) - 0x10000;
      append_unicode_escape(arg, 0xD800 + (offset >> 10));
      append_unicode_escape(arg, 0xDC00 + (offset & 0x3FF));
    } else {
      append_unicode_escape(arg, static_cast<std::uint32_t>(c));
    }
    rest.remove_prefix(length);
  }
  // The escapes leave no byte from 0x7F up, so this can fail only on a control byte below 0x20
  // that the serialized text still holds.
  if (!is_valid_header_value(arg)) return std::unexpected(CloudErrorKind::InvalidRemotePath);
  return arg;
}

std::expected<void, CloudError> check_upload_name(std::string_view name) {
  // The length 5 is explicit because the list holds a zero byte, at which a plain literal would
  // end. Refusing separators and dot names keeps the name a single path segment inside its folder,
  // which the Dropbox path relies on.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0\n\r", 5)) != std::string_view::npos) {
    return std::unexpected(CloudErrorKind::InvalidUploadName);
  }
  return {};
}

// Makes name fit between the quotes of a Content-Disposition line. Each control character, quote
// or backslash becomes one underscore, so the two bytes of U+0085 shrink to a single one; other
// characters pass unchanged, non-ASCII ones included.
std::string multipart_filename(std::string_view name) {
  std::string filename;
  filename.reserve(name.size());
  while (!name.empty()) {
    const auto lead = static_cast<unsigned char>(name.front());
    // U+0080-U+009F are the two bytes 0xC2 0x80-0x9F; anything ill-formed
    // is kept byte by byte.
    const std::size_t length = common::text::utf8_sequence_length(name);
    const bool c1_control = length == 2 && lead == 0xC2 && static_cast<unsigned char>(name[1]) <= 0x9F;
    if (lead < 0x20 || lead == 0x7F || lead == '"' || lead == '\\' || c1_control) {
      filename.push_back('_');
      name.remove_prefix(c1_control ? 2 : 1);
      continue;
    }
    // A length of 0 marks ill-formed bytes; stepping on by one keeps the loop from standing still.
    const std::size_t kept = length == 0 ? 1 : length;
    filename.append(name.substr(0, kept));
    name.remove_prefix(kept);
  }
  return filename;
}

// The same content always gives the same boundary. To contain its own delimiter, the content would
// have to hold the prefix followed by the first 20 digits of its own digest.
std::string upload_boundary(std::string_view content) {
  return "brackmoor_" + common::crypto::sha256_hex(content).substr(0, kBoundaryDigestDigits);
}

// Writes the JSON part, then the file part. The line break before a delimiter belongs to the
// delimiter, so the content keeps its exact bytes, trailing line breaks included. The reserve
// covers both parts, three boundaries and the fixed text, which stays under 128 bytes, so the body
// grows without reallocating.
std::string google_related_body(std::string_view boundary, std::string_view metadata, std::string_view content) {
  std::string body;
  body.reserve(content.size() + metadata.size() + 3 * boundary.size() + 128);
  body.append("--").append(boundary).append(kTransferCrlf);
  body.append("Content-Type: application/json; charset=UTF-8").append(kTransferCrlf).append(kTransferCrlf);
  body.append(metadata).append(kTransferCrlf);
  body.append("--").append(boundary).append(kTransferCrlf);
  body.append("Content-Type: application/octet-stream").append(kTransferCrlf).append(kTransferCrlf);
  body.append(content);
  body.append(kTransferCrlf).append("--").append(boundary).append("--");
  return body;
}

// Uses the delimiter layout of google_related_body, but each part names its form field, and the
// attributes come before the file bytes. filename must already have gone through
// multipart_filename, since a quote in it would end the value early.
std::string box_form_body(std::string_view boundary, std::string_view attributes, std::string_view filename,
                          std::string_view content) {
  std::string body;
  body.reserve(content.size() + attributes.size() + filename.size() + 3 * boundary.size() + 256);
  body.append("--").append(boundary).append(kTransferCrlf);
  body.append("Content-Disposition: form-data; name=\"attributes\"").append(kTransferCrlf);
  body.append("Content-Type: application/json").append(kTransferCrlf).append(kTransferCrlf);
  body.append(attributes).append(kTransferCrlf);
  body.append("--").append(boundary).append(kTransferCrlf);
  body.append("Content-Disposition: form-data; name=\"file\"; filename=\"")
      .append(filename)
      .append("\"")
      .append(kTransferCrlf);
  body.append("Content-Type: application/octet-stream").append(kTransferCrlf).append(kTransferCrlf);
  body.append(content);
  body.append(kTransferCrlf).append("--").append(boundary).append("--").append(kTransferCrlf);
  return body;
}

std::expected<StorageTransfer, CloudError> download_transfer(CloudKind kind, const CloudEntry& entry) {
  // The listed size is trusted here; the answer is held to the same limit
  // while it is read.
  if (entry.size > kStorageAnswerLimit) return std::unexpected(CloudErrorKind::FileTooLarge);
  StorageTransfer transfer;
  transfer.method = "GET";
  // For URLs only: Dropbox gets the raw id in its JSON argument, where percent escapes would
  // change it.
  const std::string id = encode_url_component(entry.id);
  switch (kind) {
    case CloudKind::Dropbox: {
      auto arg = dropbox_api_arg(bj::object{{"path", entry.id}});
      if (!arg) return std::unexpected(std::move(arg.error()));
      transfer.method = "POST";
      transfer.url = transfer_url(kDropboxContentHost, "/2/files/download");
      transfer.headers.push_back({"dropbox-api-arg", std::move(*arg), false});
      return transfer;
    }
    case CloudKind::Gdrive:
      // Native documents have no stored bytes to fetch, so they are exported; a spreadsheet asks
      // for mimeType=text%2Fcsv.
      if (is_native_google_document(entry.mime)) {
        transfer.url = transfer_url(kGoogleApiHost, "/drive/v3/files/" + id + "/export?mimeType=" +
                                                        encode_url_component(google_export_format(entry.mime)));
      } else {
        transfer.url = transfer_url(kGoogleApiHost, "/drive/v3/files/" + id + "?alt=media&supportsAllDrives=true");
      }
      return transfer;
    case CloudKind::Box:
      transfer.url = transfer_url(kBoxApiHost, "/2.0/files/" + id + "/content");
      // Box answers with a redirect to a pre-authorised link on a storage host; without this flag
      // send_request would report that redirect as a failed status.
      transfer.follow_storage_redirect = true;
      return transfer;
    case CloudKind::Onedrive:
      transfer.url = transfer_url(kGraphHost, "/v1.0/me/drive/items/" + id + "/content");
      transfer.follow_storage_redirect = true;
      return transfer;
    case CloudKind::Ftp:
    case CloudKind::Sftp:
      break;
  }
  return std::unexpected(CloudErrorKind::InvalidEndpoint);
}

std::expected<StorageTransfer, CloudError> create_transfer(const CloudConfig& connection, std::string_view parent,
                                                           std::string_view name, std::string content,
                                                           std::optional<std::string_view> boundary) {
  if (auto checked = check_upload_name(name); !checked) return std::unexpected(std::move(checked.error()));
  if (content.size() > kStorageAnswerLimit) return std::unexpected(CloudErrorKind::FileTooLarge);
  return create_for_kind(connection, parent, name, std::move(content), boundary);
}

// Needs no name check: the file is addressed by its id, and entry.name goes only into Box's
// attributes and part header.
std::expected<StorageTransfer, CloudError> replace_transfer(CloudKind kind, const CloudEntry& entry,
                                                            std::string content,
                                                            std::optional<std::string_view> boundary) {
  if (content.size() > kStorageAnswerLimit) return std::unexpected(CloudErrorKind::FileTooLarge);
  return replace_for_kind(kind, entry, std::move(content), boundary);
}

// connection and client are held by reference across the wait, so both must outlive the task,
// while entry belongs to the coroutine. A build failure ends the task before anything is sent.
Task<std::expected<StorageDownload, CloudError>> download_storage_file(const CloudConfig& connection,
                                                                       common::http::Client& client, CloudEntry entry,
                                                                       CancellationToken cancel) {
  auto transfer = download_transfer(connection.type, entry);
  if (!transfer) co_return std::unexpected(std::move(transfer.error()));
  auto sending = send_request(connection, client, std::move(transfer->method), std::move(transfer->url),
                              std::move(transfer->headers), std::move(transfer->body), std::move(cancel),
                              transfer->follow_storage_redirect);
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return StorageDownload{std::move(answer->body), std::move(answer->revision)};
}

// parent and name are taken by value because create_transfer reads them through views, and the
// caller's strings may be gone by the time the task runs. Going through request_json also means
// that an upload never follows a redirect.
Task<std::expected<boost::json::object, CloudError>> create_storage_file(const CloudConfig& connection,
                                                                         common::http::Client& client,
                                                                         std::string parent, std::string name,
                                                                         std::string content,
                                                                         CancellationToken cancel) {
  auto transfer = create_transfer(connection, parent, name, std::move(content));
  if (!transfer) co_return std::unexpected(std::move(transfer.error()));
  auto requesting = request_json(connection, client, std::move(transfer->method), std::move(transfer->url),
                                 std::move(transfer->headers), std::move(transfer->body), std::move(cancel));
  co_return co_await std::move(requesting);
}

// entry supplies both the target id and the expected version. A failed version condition arrives
// as RemoteChanged and is not retried here; sending the same entry again would repeat the same
// stale condition.
Task<std::expected<boost::json::object, CloudError>> replace_storage_file(const CloudConfig& connection,
                                                                          common::http::Client& client,
                                                                          CloudEntry entry, std::string content,
                                                                          CancellationToken cancel) {
  auto transfer = replace_transfer(connection.type, entry, std::move(content));
  if (!transfer) co_return std::unexpected(std::move(transfer.error()));
  auto requesting = request_json(connection, client, std::move(transfer->method), std::move(transfer->url),
                                 std::move(transfer->headers), std::move(transfer->body), std::move(cancel));
  co_return co_await std::move(requesting);
}

}  // namespace brackmoor::cloud
