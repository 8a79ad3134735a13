// The engine's host of manual terminal sessions: the desktop's "native-*"
// host methods over the session registry (their arguments checked and
// converted, their replies shaped), the two internal methods other engine
// services send ("core:native-running", "core:native-cancel-all"), the
// stop of a chat's sessions when the core lets the chat go, and the close
// of every session when the engine ends. A chat's session also gets an
// internal chat of its own and a project-tools bridge (chat_terminal.cpp).
#pragma once

#include "app-core/core/chat_workspace.h"
#include "common/async/guarded.h"
#include "common/errors/core_error.h"
#include "engine/unit/unit_methods.h"
#include "files/terminal/native_sessions.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::core {
class CoreHandleCell;
}  // namespace brackmoor::core

namespace brackmoor::files {
class CommandJobManager;
}  // namespace brackmoor::files

namespace brackmoor::engine::terminal_sessions_unit {

using common::Result;
using common::async::Task;

/// What the host is built from.
struct TerminalHostParts {
  /// "native-bridges" in the data folder, swept at start.
  std::filesystem::path bridge_folder;
  /// Handed unchanged to every bridge start.
  std::string reporting_skill;
  std::shared_ptr<files::NativeSessionRegistry> registry;
  std::weak_ptr<core::CoreHandleCell> core_cell;
  std::function<bool()> locked;
  /// Ends a chat session's command jobs; none when there are no command jobs.
  std::shared_ptr<files::CommandJobManager> jobs;
  common::async::BlockingPool* pool = nullptr;
  boost::asio::any_io_executor executor;
};

class TerminalSessionHost : public std::enable_shared_from_this<TerminalSessionHost> {
 public:
  explicit TerminalSessionHost(TerminalHostParts parts) : parts_(std::move(parts)) {}

  const TerminalHostParts& parts() const noexcept { return parts_; }

  /// The chat of each chat session this host started and that has not ended.
  std::optional<std::string> chat_of_session(const std::string& session_id);
  /// False when the id is taken already.
  bool add_session_chat(const std::string& session_id, std::string chat_id);
  void remove_session_chat(const std::string& session_id);
  std::vector<std::string> sessions_of_chat(const std::string& chat_id);

 private:
  const TerminalHostParts parts_;
  common::async::Guarded<std::map<std::string, std::string, std::less<>>> session_chats_;
};

/// One of the host's methods, given the call as it comes.
using TerminalStep = Task<Result<boost::json::value>> (*)(std::shared_ptr<TerminalSessionHost> host,
                                                          boost::json::object args, core::HostActionContext context);

/// The host's methods with their gates: "native-start", "native-list",
/// "native-write", "native-resize", "native-stop", "core:native-running"
/// and "core:native-cancel-all".
std::span<const UnitMethod<TerminalStep>> terminal_session_methods();

/// "native-start": a sign-in session, or a chat session with its chat and
/// bridge (chat_terminal.cpp).
Task<Result<boost::json::value>> start_native_terminal(std::shared_ptr<TerminalSessionHost> host,
                                                       boost::json::object args, core::HostActionContext context);

/// Stops the sessions of the chat this host started (for "chat-delete", and
/// for every chat at the lock).
Task<void> stop_chat_terminal_sessions(std::shared_ptr<TerminalSessionHost> host, std::string chat_id);
/// Stops every session (the lock, "core:native-cancel-all"); the blocking
/// worker's refusal when it could not run.
Task<common::Status> stop_all_terminal_sessions(std::shared_ptr<TerminalSessionHost> host);
/// Closes the registry for good (the engine's end).
Task<void> close_terminal_sessions_on_shutdown(std::shared_ptr<TerminalSessionHost> host);

/// A registry failure as the core's: a cancelled start is Cancelled, every
/// other Service, with the registry's words.
common::CoreError terminal_failure(const files::FileError& failure);

/// "cols" or "rows": none when absent or null; a whole JSON number that fits
/// 64 bits as it is; anything else "Terminal dimensions must be whole numbers.".
Result<std::optional<std::int64_t>> parse_terminal_dimension(const boost::json::object& args, std::string_view key);

}  // namespace brackmoor::engine::terminal_sessions_unit
