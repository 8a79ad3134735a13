// A terminal session as the desktop sees it: its record (the same nine
// members for a start, a stop and each element of a listing) and the
// events that tell what happened to it after the start (output, a changed
// state, the end), with their JSON forms.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::files {

/// The projectId of a sign-in session.
inline constexpr const char* kAuthOnlyProjectId = "__claude_auth__";

/// Where a session stands: live while starting, running or stopping, ended
/// once stopped or exited.
enum class SessionStatus : std::uint8_t { Starting, Running, Stopping, Stopped, Exited };

/// The status as the desktop reads it: "starting", "running", "stopping",
/// "stopped" or "exited".
std::string_view session_status_text(SessionStatus status) noexcept;

/// One session.
struct SessionMetadata {
  std::string id;
  std::string project_id;
  std::string project_path;
  /// The executable text given to the start until the program started; the
  /// detected program's path from then on.
  std::string executable;
  std::optional<std::string> version;
  SessionStatus status = SessionStatus::Starting;
  /// Empty until the program started.
  std::string started_at;
  std::optional<std::string> ended_at;
  std::optional<std::uint32_t> exit_code;

  friend bool operator==(const SessionMetadata&, const SessionMetadata&) = default;
};

/// Whether a status is one of a live session.
bool is_live_status(SessionStatus status) noexcept;

/// The nine members in order, every one present; the exit code written as
/// a signed 32-bit number.
boost::json::object serialize_session_metadata(const SessionMetadata& metadata);

/// What happened to a session, for the window.
struct NativeSessionEvent {
  enum class Kind : std::uint8_t { Data, State, Exit };
  Kind kind = Kind::Data;
  std::string id;
  std::string project_id;
  std::optional<std::string> data;
  std::optional<SessionMetadata> session;
  std::optional<std::uint32_t> exit_code;
};

NativeSessionEvent new_data_event(const SessionMetadata& metadata, std::string text);
NativeSessionEvent new_state_event(const SessionMetadata& metadata);
NativeSessionEvent new_exit_event(const SessionMetadata& metadata);

/// {"type": "claude-native", "kind", "id", "projectId"} and, when present,
/// "data", "session" and "exitCode"; absent members are left out.
boost::json::object serialize_native_session_event(const NativeSessionEvent& event);

}  // namespace brackmoor::files
