// The long texts of chat records moved into the saved-changes store: a file
// change's before, after and patch texts and an activity's long detail
// leave a reference behind, and a change's preview reads them back.
// Blocking; every function works on the store folder it is given.
#pragma once

#include "common/errors/core_error.h"

#include <boost/json/fwd.hpp>

#include <cstddef>
#include <filesystem>

namespace brackmoor::engine::saved_changes_unit {

inline constexpr const char* kInvalidSavedChangeText = "Invalid saved change.";
/// An activity's detail up to this many UTF-16 code units stays in the record.
inline constexpr std::size_t kInlineDetailUnits = 2'000;
/// The preview left in place of a moved detail, in UTF-16 code units before the "…".
inline constexpr std::size_t kDetailPreviewUnits = 240;

/// Moves the texts "before", "after" and "patch" of a file-change record into
/// `store`: each text member becomes "beforeRef", "afterRef" or "patchRef"
/// holding its blob reference (a null text a null reference) and is then
/// removed; members of other kinds are left as they are. A value that is not
/// an object is "Invalid saved change." (Invalid); a failed save is the
/// Storage error with the store's text, and the members handled before it
/// stay changed.
common::Status store_change_texts(const std::filesystem::path& store, boost::json::value& change);

/// Moves an activity's "detail" of more than 2,000 UTF-16 code units into
/// `store`: "detailRef" gets its reference and "detail" becomes the first
/// characters up to 240 code units followed by "…". An activity with a
/// non-null "detailRef", or without a text detail, is left alone. A failed
/// save leaves the activity unchanged and is the Storage error.
common::Status activity_detail_preview(const std::filesystem::path& store, boost::json::value& activity);

/// A copy of a saved change with its inline texts stored, plus "patch" (the
/// patch text, empty without one), "after" (the after text or null) and
/// "previewTruncated"; the texts are cut at 300,000 UTF-16 code units and
/// the before text is never included. Unreadable references are the Storage
/// error with the reader's text.
common::Result<boost::json::value> build_change_preview(const std::filesystem::path& store,
                                                        const boost::json::value& change);

}  // namespace brackmoor::engine::saved_changes_unit
