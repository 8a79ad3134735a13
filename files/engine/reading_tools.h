// The three reading tools behind the file-tool dispatcher: read_file,
// list_files and search_files. Each takes the canonical project root and the
// model's argument object and answers the JSON value given back to the model.
#pragma once

#include "files/access/file_error.h"
#include "files/access/read_limited.h"

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>

namespace brackmoor::files {

inline constexpr std::uint64_t kWholeReadLimit = 256'000;
inline constexpr std::uint64_t kRangeReadLimit = 4'000'000;
inline constexpr std::uint64_t kSelectedTextLimit = 256'000;
inline constexpr double kMaxRangeSpan = 1'000;
inline constexpr double kDefaultRangeSpan = 199;

inline constexpr std::uint64_t kListEntriesKept = 400;
inline constexpr std::uint64_t kListEntriesHeld = 3'200;

inline constexpr std::uint64_t kSearchFileLimit = 256'000;
inline constexpr std::uint64_t kSearchScanLimit = 2'500;
inline constexpr std::size_t kSearchMatchLimit = 80;
inline constexpr std::size_t kSearchLineUnits = 500;

inline constexpr const char* kWholeReadTooLargeText = "File exceeds 256 KB. Use start_line/end_line for a bounded read.";
inline constexpr const char* kRangeReadTooLargeText = "File exceeds 4 MB range-read limit.";
inline constexpr const char* kSelectedTextTooLargeText = "Selected text exceeds 256 KB; choose fewer lines.";
inline constexpr const char* kInvalidLineRangeText = "Choose a valid line range of at most 1,001 lines.";
inline constexpr const char* kBinaryFileText = "File is binary.";
inline constexpr const char* kQueryRequiredText = "A query is required.";
inline constexpr const char* kSearchFileTooLargeText = "File too large.";

/// read_file: {path, start_line?, end_line?, include_metadata?}. Without a
/// range or metadata the whole text as one JSON string (at most 256 KB);
/// otherwise {"path", "start_line", "end_line", "total_lines", "sha256",
/// "content"} for a window of at most 1,001 lines of a file of at most 4 MB.
/// Invalid UTF-8 is shown as U+FFFD; a NUL byte makes the file binary.
std::expected<boost::json::value, FileError> read_file_tool(const std::filesystem::path& root,
                                                            const boost::json::object& arguments,
                                                            const CancelCheck& cancel);

/// list_files: {path?}. One folder's entries as [{"name", "type"}] with type
/// "file", "directory" or "symlink", the first 400 in byte order of name,
/// without the dependency and secret folders.
std::expected<boost::json::value, FileError> list_files_tool(const std::filesystem::path& root,
                                                             const boost::json::object& arguments,
                                                             const CancelCheck& cancel);

/// search_files: {query}. Lines holding the query literally, walked depth
/// first in byte order of name past hidden entries, links and dependency
/// folders: {"matches": [{"path", "line", "text"}], "scanned", "limited"}, at
/// most 80 matches and 2,501 entries. Only cancellation fails it.
std::expected<boost::json::value, FileError> search_files_tool(const std::filesystem::path& root,
                                                               const boost::json::object& arguments,
                                                               const CancelCheck& cancel);

}  // namespace brackmoor::files
