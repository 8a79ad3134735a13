// The text work of the writing tools, apart from the file system: their
// argument checks and the one exact replacement that edit_file makes.
#pragma once

#include "files/access/file_error.h"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::files {

/// The most new content a write or an edit may produce: 1 MB.
inline constexpr std::uint64_t kWriteContentLimit = 1'000'000;

inline constexpr const char* kContentTooLargeText = "File contents must be text under 1 MB.";
inline constexpr const char* kEditArgumentsText = "Provide nonempty old_text and a text replacement.";
inline constexpr const char* kExpectedDigestTypeText = "expected_sha256 must be a string.";
inline constexpr const char* kExactlyOnceText =
    "Expected text must match exactly once. Read more context and retry with a unique match.";
inline constexpr const char* kEditResultTooLargeText = "Result exceeds 1 MB edit limit.";

/// What edit_file was asked to do.
struct EditRequest {
  std::string_view old_text;                     ///< the exact text to replace, never empty
  std::string_view new_text;                     ///< its replacement, possibly empty
  std::optional<std::string_view> expected_sha256;  ///< the digest the file must still have
};

/// write_file's content: a text of at most 1 MB, else "File contents must be
/// text under 1 MB." (SizeLimit).
std::expected<std::string_view, FileError> write_content_argument(const boost::json::object& arguments);

/// edit_file's old_text, new_text and expected_sha256 (absent, null and ""
/// mean no check). Views into `arguments`.
std::expected<EditRequest, FileError> edit_request_argument(const boost::json::object& arguments);

/// `text` with its one occurrence of `old_text` replaced by `new_text`. No
/// occurrence, or a second one starting anywhere after the first one's
/// first character (so overlapping ones count), gives the exactly-once
/// refusal (MatchFailed); a result over 1 MB "Result exceeds 1 MB edit
/// limit." (SizeLimit). `text` is valid UTF-8.
std::expected<std::string, FileError> replace_exactly_once(std::string_view text, std::string_view old_text,
                                                           std::string_view new_text);

}  // namespace brackmoor::files
