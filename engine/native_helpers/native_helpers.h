// The shell's own executable as a one-shot helper process: one JSON request
// on its standard input, one JSON reply on its standard output, at most two
// helpers at once. Images, file icons and the legacy key ride on it.
#pragma once

#include "app-core/cancel/cancel.h"
#include "common/async/semaphore.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <boost/json/fwd.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace brackmoor::engine::native_helpers_unit {

inline constexpr const char* kInvalidHelperLocationText = "Invalid native helper location.";
inline constexpr const char* kHelperQueueClosedText = "Native helper queue closed.";
inline constexpr const char* kHelperRequestTooLargeText = "Native helper request exceeded its limit.";
inline constexpr const char* kHelperLaunchFailedText = "Could not launch the native desktop helper.";
inline constexpr const char* kHelperInputUnavailableText = "Native helper input unavailable.";
inline constexpr const char* kHelperOutputUnavailableText = "Native helper output unavailable.";
inline constexpr const char* kHelperInputFailedText = "Native helper input failed.";
inline constexpr const char* kHelperOutputUnreadableText = "Native helper output could not be read.";
inline constexpr const char* kHelperReplyTooLargeText = "Native helper output exceeded its limit.";
inline constexpr const char* kHelperStoppedText = "Native helper stopped unexpectedly.";
inline constexpr const char* kHelperFailedText = "The native helper could not complete this request.";
inline constexpr const char* kHelperInvalidReplyText = "Native helper returned invalid data.";
inline constexpr const char* kHelperTimedOutText = "Native helper timed out.";

/// Text that passes through a helper (a request, a reply, a key's text):
/// wiped over its whole capacity however its owner ends.
struct WipedHelperText {
  WipedHelperText() = default;
  WipedHelperText(const WipedHelperText&) = delete;
  WipedHelperText& operator=(const WipedHelperText&) = delete;
  ~WipedHelperText();
  std::string text;  ///< the bytes
};

/// The three jobs the shell's executable does as a helper.
enum class HelperMode { ImageOperation, FileIcon, LegacyKey };

/// One mode's fixed row: its flag and its limits.
struct HelperModeRow {
  HelperMode mode;                      ///< the mode this row describes
  const char* flag;                     ///< the helper's sole argument
  std::chrono::milliseconds time_limit;  ///< counted from the child's start
  std::size_t reply_limit;              ///< most reply bytes accepted
  std::size_t request_limit;            ///< most encoded request bytes sent
  /// Pipes of 1 MiB both ways: pictures pass in far fewer rounds; the
  /// small exchanges keep the default size, which costs less to set up.
  bool wide_pipes;
};

/// The rows of every mode, indexed by HelperMode.
using HelperModeTable = std::array<HelperModeRow, 3>;

/// The modes as the shell serves them.
inline constexpr HelperModeTable kHelperModeRows{{
    {HelperMode::ImageOperation, "--image-operation", std::chrono::seconds(30), 83'886'080, 67'108'864, true},
    {HelperMode::FileIcon, "--file-icon", std::chrono::seconds(15), 4'194'304, 32'000, false},
    {HelperMode::LegacyKey, "--legacy-key", std::chrono::seconds(120), 64'000, 64'000, false},
}};

/// The one handle on the shell's helper modes; shared by every service that
/// needs a helper and unchanged after creation, besides its queue.
class NativeHelpers {
 public:
  NativeHelpers(std::filesystem::path executable, std::filesystem::path profile, HelperModeTable rows);

  /// The shell's executable, as the bootstrap named it.
  const std::filesystem::path& executable() const { return executable_; }
  /// The data folder (canonical); the legacy key is looked for there.
  const std::filesystem::path& profile() const { return profile_; }
  /// The row of `mode`.
  const HelperModeRow& row(HelperMode mode) const { return rows_[static_cast<std::size_t>(mode)]; }
  /// Two permits, first come first served: every request holds one from
  /// before its encoding until its child is gone.
  common::async::Semaphore& queue() { return queue_; }
  /// Refuses every waiting and later request ("Native helper queue closed.");
  /// requests already running finish.
  void close() { queue_.close(); }

 private:
  std::filesystem::path executable_;
  std::filesystem::path profile_;
  HelperModeTable rows_;
  common::async::Semaphore queue_{2};
};

using NativeHelpersHandle = std::shared_ptr<NativeHelpers>;

/// The helper handle for the bootstrap's executable and the data folder:
/// both absolute, the executable an existing regular file (a link is
/// followed); otherwise Invalid "Invalid native helper location.".
common::Result<NativeHelpersHandle> new_native_helpers(const std::filesystem::path& executable,
                                                       const std::filesystem::path& profile);
/// new_native_helpers with rows of the caller's (shorter limits under test).
common::Result<NativeHelpersHandle> new_native_helpers(const std::filesystem::path& executable,
                                                       const std::filesystem::path& profile, HelperModeTable rows);

/// Runs one helper request: waits for a permit, starts the executable with
/// the mode's flag, writes the request as compact JSON while reading the
/// reply, waits for the exit and parses the reply. The child never outlives
/// the call (also when it is abandoned), and the request and reply bytes are
/// wiped on every path.
common::async::Task<common::Result<boost::json::value>> run_native_helper(NativeHelpersHandle helpers,
                                                                          HelperMode mode,
                                                                          boost::json::value request,
                                                                          core::CancelHandle scope);

}  // namespace brackmoor::engine::native_helpers_unit
