// The registry of the engine's interactive terminal sessions: the Claude
// Code program on a pseudo-terminal of its own, for a project or, to sign
// in, in a private folder of its own. It starts a session within the limit
// of four live ones and with a unique id, keeps one record per session,
// routes every write, resize and stop to its owner's session only, turns
// the terminals' events into the desktop's session events, and stops and
// cleans up sessions when the app locks or the engine ends.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "files/access/file_error.h"
#include "files/terminal/session_events.h"
#include "files/terminal/session_records.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brackmoor::files {

/// At most this many sessions are live (starting, running or stopping) at once.
inline constexpr std::size_t kMostLiveNativeSessions = 4;
/// At most this many ended sessions are kept for the listings.
inline constexpr std::size_t kMostEndedNativeSessions = 32;
/// One message of terminal input is at most this many bytes.
inline constexpr std::size_t kMostTerminalInputBytes = 65'536;

/// Whose a session is: a project's (its id), or a sign-in's (a text the
/// caller chose).
struct SessionOwner {
  enum class Kind : std::uint8_t { Project, AuthOnly };
  Kind kind = Kind::Project;
  std::string value;

  /// "project:<value>" or "auth-only:<value>": the owner the terminal
  /// layer knows the session by.
  std::string key() const;

  friend bool operator==(const SessionOwner&, const SessionOwner&) = default;
};

/// What the detection of the program found.
struct DetectedProgram {
  bool available = false;
  std::string path;
  std::optional<std::string> version;
  /// For the user, when it is not available.
  std::string message;
};

/// A detection that could not finish.
struct DetectionFailure {
  std::string message;
  bool cancelled = false;
};

/// The command line a program runs with.
struct TerminalCommand {
  std::string program;
  std::vector<std::string> arguments;
};

/// What the registry asks of the engine around it to start a program.
struct SessionPrograms {
  /// Finds the program (the given executable text, or the installed one
  /// when none) and its version; honours the token.
  std::function<common::async::Task<std::expected<DetectedProgram, DetectionFailure>>(
      std::optional<std::string> executable, common::async::CancellationToken token)>
      detect;
  /// The command that runs `program` with `arguments`, or why it cannot.
  std::function<std::expected<TerminalCommand, std::string>(std::string program, std::vector<std::string> arguments)>
      command;
  /// Whether a bridge's configuration file may be handed to the program: a
  /// private regular file under 64 KiB.
  std::function<bool(const std::filesystem::path& path)> private_config;
};

/// A project session's identity.
struct ProjectSessionIdentity {
  std::string project_id;
  std::filesystem::path folder;
  /// May be empty: the installed program is found.
  std::string executable;
  /// The project-tools bridge's configuration, passed as "--mcp-config".
  std::optional<std::filesystem::path> mcp_config;
  /// Run once when the session ends or its start fails.
  std::function<void()> on_close;
};

/// A sign-in session's identity.
struct AuthOnlySessionIdentity {
  std::string owner;
  std::string executable;
};

struct NativeSessionStartRequest {
  /// Cancelling it cancels the start (at its checkpoints, and the detection).
  common::async::CancellationToken token;
  std::optional<std::int64_t> columns;
  std::optional<std::int64_t> rows;
  /// The desktop's choice; a fresh id when none.
  std::optional<std::string> id;
  std::variant<ProjectSessionIdentity, AuthOnlySessionIdentity> identity;
};

namespace detail {
struct NativeRegistryState;
}  // namespace detail

/// One per engine. Letting the last handle go closes it.
class NativeSessionRegistry {
 public:
  explicit NativeSessionRegistry(std::shared_ptr<detail::NativeRegistryState> state) : state_(std::move(state)) {}
  NativeSessionRegistry(const NativeSessionRegistry&) = delete;
  NativeSessionRegistry& operator=(const NativeSessionRegistry&) = delete;
  ~NativeSessionRegistry();

  detail::NativeRegistryState& state() const noexcept { return *state_; }

 private:
  std::shared_ptr<detail::NativeRegistryState> state_;
};

/// A registry whose events go to `events` and that asks `locked` whether
/// the app lock is engaged (a probe that throws is not taken for the lock:
/// the operation that asked ends with its exception).
std::shared_ptr<NativeSessionRegistry> new_native_session_registry(SessionEventSender events,
                                                                   std::function<bool()> locked,
                                                                   SessionPrograms programs);

/// Checks the request, prepares the working folder (a new private sign-in
/// folder for a sign-in), registers the session, finds the program and
/// starts it; answers the session once it is announced to the window. A
/// failure leaves no session behind and runs the on-close action once.
common::async::Task<std::expected<SessionMetadata, FileError>> start_native_session(NativeSessionRegistry& registry,
                                                                                    NativeSessionStartRequest request);

/// The owner's sessions, live and ended, by their start time.
std::expected<std::vector<SessionMetadata>, FileError> list_native_sessions(NativeSessionRegistry& registry,
                                                                            const SessionOwner& owner);
std::expected<void, FileError> write_native_session(NativeSessionRegistry& registry, const SessionOwner& owner,
                                                    std::string_view id, std::string bytes);
/// True when the size was applied, false when the session takes no input.
std::expected<bool, FileError> resize_native_session(NativeSessionRegistry& registry, const SessionOwner& owner,
                                                     std::string_view id, std::int64_t columns, std::int64_t rows);
/// Stops the session and answers it; waits for the program (up to 5 s and
/// the kill after): run it on the blocking pool.
std::expected<SessionMetadata, FileError> stop_native_session(NativeSessionRegistry& registry,
                                                              const SessionOwner& owner, std::string_view id);
/// Stops every session and cancels every start; blocking.
void stop_all_native_sessions(NativeSessionRegistry& registry);
/// Closes the registry for good; true when every program had ended (and at
/// once for a second close). Blocking.
bool close_native_sessions(NativeSessionRegistry& registry);
/// Whether a session of exactly that owner is live.
bool owner_has_live_session(NativeSessionRegistry& registry, const SessionOwner& owner);
/// The owner of the session of that id, when the text is a canonical id
/// (any letter case) of a session.
std::optional<SessionOwner> native_session_owner(NativeSessionRegistry& registry, std::string_view id);

/// The session id a text gives: a fresh one when none; "Native session ID
/// must be a UUID." for a text no UUID form reads, "Native session ID must
/// be a canonical UUID." for one that is not 36 hyphenated digits.
std::expected<std::string, FileError> canonical_session_id(std::optional<std::string_view> text);

}  // namespace brackmoor::files
