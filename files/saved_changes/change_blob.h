// The saved-changes store: texts kept as gzip blobs named by the SHA-256 of
// their content, so equal texts are stored once and every read proves the
// content unchanged. Blocking; no state of its own.
#pragma once

#include "files/access/file_error.h"
#include "files/saved_changes/file_change.h"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::files {

/// The store folder's name inside the data folder.
inline constexpr std::string_view kSavedChangesFolder = "saved-changes";

/// The largest text a blob holds, when saving and after unpacking.
inline constexpr std::uint64_t kChangeBlobTextLimit = 67'108'864;
/// The largest blob file read from disk.
inline constexpr std::uint64_t kChangeBlobFileLimit = 68'157'440;
/// The smallest blob file that can be a gzip member.
inline constexpr std::uint64_t kChangeBlobMinimumFile = 18;
/// Where a preview cuts the patch and the after text, in UTF-16 code units.
inline constexpr std::size_t kChangePreviewUnits = 300'000;

inline constexpr const char* kChangeIntegrityText = "Saved change integrity check failed.";
inline constexpr const char* kInvalidChangeReferenceText = "Invalid saved change reference.";

/// True for a blob reference: exactly 64 characters of 0-9 and a-f.
bool is_change_reference(std::string_view reference);

/// Stores `text` in `store` and returns its reference. An intact blob of the
/// same content is kept as it is; a missing or damaged one is written anew.
/// Over 64 MiB: "Saved change exceeds the storage limit." (SizeLimit).
std::expected<std::string, FileError> save_change_blob(const std::filesystem::path& store, std::string_view text);

/// The text stored under `reference`, verified: a malformed reference gives
/// "Invalid saved change reference." (InvalidArgument) without touching the
/// disk; a blob that is not one intact gzip member, whose content does not
/// hash to the reference or is not UTF-8 "Saved change integrity check
/// failed." (StoredDataDamaged); over the limits "Saved change exceeds the
/// storage limit." (SizeLimit).
std::expected<std::string, FileError> read_change_blob(const std::filesystem::path& store,
                                                       std::string_view reference);

/// The three texts of a change, each absent where its reference is.
struct ChangeTexts {
  std::optional<std::string> before;  ///< the text before the change
  std::optional<std::string> after;   ///< the text after it
  std::optional<std::string> patch;   ///< the patch between them
};

/// Reads the present references in the order before, after, patch; the
/// first failure is the answer.
std::expected<ChangeTexts, FileError> load_change_texts(const std::filesystem::path& store, const ChangeRefs& refs);

/// A change cut for display.
struct ChangePreview {
  std::string patch;                ///< the patch, empty without a patch reference
  std::optional<std::string> after;  ///< the after text, absent without an after reference
  bool truncated = false;           ///< the patch was cut or the after text is longer than the cut
};

/// The patch and after text cut at 300,000 UTF-16 code units (a character
/// that would straddle the cut is left out); the before text is read and
/// verified but not returned.
std::expected<ChangePreview, FileError> load_change_preview(const std::filesystem::path& store,
                                                            const ChangeRefs& refs);

/// True when both are absent, or both present and `text` hashes to `reference`.
bool text_matches_ref(const std::optional<std::string>& reference, const std::optional<std::string_view>& text);

}  // namespace brackmoor::files
