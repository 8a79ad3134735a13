// The two writing tools behind the file-tool dispatcher: write_file and
// edit_file. Both hold the project's write lock from before they read the
// target until the change is committed, and hand old and new text to the
// one file change commit, which records the change and replaces the file.
#pragma once

#include "files/access/file_error.h"
#include "files/access/read_limited.h"
#include "files/engine/file_tool.h"

#include <boost/json/fwd.hpp>

#include <expected>
#include <filesystem>

namespace brackmoor::files {

inline constexpr const char* kExistingTooLargeForWriteText = "Existing file exceeds the 1 MB edit limit.";
inline constexpr const char* kExistingNotUtf8ForWriteText =
    "Existing file is not valid UTF-8 text; refusing to replace it.";
inline constexpr const char* kTooLargeForEditText = "File exceeds 1 MB edit limit.";
inline constexpr const char* kNotUtf8ForEditText = "File is not valid UTF-8 text; refusing to edit it.";
inline constexpr const char* kEditTargetMissingText = "File not found.";
inline constexpr const char* kChangedSinceReadText = "File changed since it was read. Read it again before editing.";

/// write_file: {path, content}. Creates or replaces a UTF-8 file (and its
/// missing folders) with content of at most 1 MB; {"written", "bytes"}.
std::expected<FileToolOutput, FileError> write_file_tool(const std::filesystem::path& data_folder,
                                                         const std::filesystem::path& root,
                                                         const boost::json::object& arguments,
                                                         const CancelCheck& cancel);

/// edit_file: {path, old_text, new_text, expected_sha256?}. Replaces the one
/// occurrence of old_text in an existing UTF-8 file, refusing when the file's
/// digest is no longer expected_sha256; {"edited", "sha256" of the new text}.
std::expected<FileToolOutput, FileError> edit_file_tool(const std::filesystem::path& data_folder,
                                                        const std::filesystem::path& root,
                                                        const boost::json::object& arguments,
                                                        const CancelCheck& cancel);

}  // namespace brackmoor::files
