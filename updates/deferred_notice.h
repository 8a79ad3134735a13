// "deferred-update.json": why a staged update was not tried, written by the
// start that deferred it and read, once, later in that same start.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "updates/update_error.h"

namespace brackmoor::updates {

struct UpdateRuntime;

/// The notice's file name inside the update storage folder.
inline constexpr std::string_view kDeferredNoticeName = "deferred-update.json";
/// Most characters of a notice shown.
inline constexpr std::size_t kMaxNoticeCharacters = 1'000;
/// The title of the dialog the shell shows the notice in.
inline constexpr std::string_view kDeferredNoticeTitle = "Wrenhollow \u00b7 Update deferred";

/// Writes {"message", "version"} in the pretty form.
std::expected<void, UpdateError> write_deferred_update_notice(const UpdateRuntime& runtime,
                                                              std::string_view message,
                                                              std::string_view version);

/// Reads and removes the notice: none when there is no file, or when it
/// holds no "message" text; the message cut to its first 1,000 characters.
/// A file that cannot be read or parsed is an error and stays.
std::expected<std::optional<std::string>, UpdateError> read_deferred_update_notice(
    const UpdateRuntime& runtime);

}  // namespace brackmoor::updates
