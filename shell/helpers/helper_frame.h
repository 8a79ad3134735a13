// The frame the three helper modes share: the bounded request on standard
// input, one reply line on standard output or one message line on
// standard error, and the exit status.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace brackmoor::shell {

/// The helper flags, each the whole first argument.
inline constexpr std::string_view kImageOperationFlag = "--image-operation";
inline constexpr std::string_view kLegacyKeyFlag = "--legacy-key";
inline constexpr std::string_view kFileIconFlag = "--file-icon";

/// The message for standard input longer than the mode's bound.
inline constexpr std::string_view kRequestTooLargeText = "Request too large";

/// Reads standard input to its end, taking at most limit + 1 bytes: the
/// bytes, or the read error's text, or "Request too large" past the limit.
std::expected<std::string, std::string> read_limited_stdin(std::size_t limit);
/// Reads at most `limit` bytes of standard input and leaves the rest unread.
std::expected<std::string, std::string> read_stdin_prefix(std::size_t limit);

/// Writes `text` and "\n" to standard output in one go; the error's text
/// when the write fails.
std::expected<void, std::string> write_reply(std::string_view text);

/// Writes `message` and "\n" to standard error; answers the failure status 1.
int fail(std::string_view message);

/// Makes GLib and GTK write nothing: a helper's streams carry one line only.
void silence_library_logging();

/// The mode behind "--image-operation"; answers the exit status.
int run_image_operation_helper();
/// The mode behind "--file-icon"; answers the exit status.
int run_file_icon_helper();
/// The mode behind "--legacy-key"; answers the exit status.
int run_legacy_key_helper();

}  // namespace brackmoor::shell
