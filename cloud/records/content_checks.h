// Pure checks that the cloud operations make of names and contents: a safe
// single-line value, downloaded bytes that may become a chat reference, a
// local file name that may be uploaded, the local name of a cloud file, and
// the digest and time texts kept in link records. No file system here.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "common/crypto/crypto.h"

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::cloud {

/// The most bytes a reference may hold (decimal, not 2 MiB).
inline constexpr std::size_t kReferenceTextLimit = 2'000'000;
/// The longest upload file name, in bytes.
inline constexpr std::size_t kUploadNameLimit = 1024;
/// The local name of a cloud file whose own name leaves nothing usable.
inline constexpr std::string_view kFallbackLocalName = "cloud-file";

/// At most `max_bytes` bytes and no NUL, line feed or carriage return.
bool is_bounded_line_text(std::string_view text, std::size_t max_bytes) noexcept;

/// Downloaded bytes as the text of a reference. ReferenceUnsupported for
/// more than 2,000,000 bytes or a NUL byte, NotUtf8 for bytes that are not
/// UTF-8. Refused bytes are wiped before they go.
std::expected<std::string, CloudError> reference_text(std::string bytes);

/// InvalidUploadName for an empty name, one over 1,024 bytes, "." or "..",
/// one with "/" or "\", or one with a control character (U+0000-U+001F,
/// U+007F-U+009F).
std::expected<void, CloudError> check_upload_file_name(std::string_view name);

/// The local name for a cloud file name: the part after the last "/" or
/// "\", with each control character and each of < > : " | ? * made "_";
/// "cloud-file" when that leaves "", "." or "..".
std::string local_file_name(std::string_view name);

/// The last component of `path` when it is a name ("." components and a
/// trailing "/" do not count) and valid UTF-8; none for an empty path, a
/// root, or a path ending in "..".
std::optional<std::string> file_name_text(const std::filesystem::path& path);

/// The SHA-256 of bytes as 64 lower-case hexadecimal digits.
using common::crypto::sha256_hex;

/// The link time form of `time`: whole seconds since the Unix epoch, ".",
/// the milliseconds within that second as three digits, "Z"; a time before
/// the epoch counts as the epoch.
std::string timestamp_text_at(std::chrono::system_clock::time_point time);
/// The link time form of now.
std::string timestamp_text();

}  // namespace brackmoor::cloud
