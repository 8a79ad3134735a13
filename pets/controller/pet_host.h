// What the pet controller reaches outside itself: the engine core (the
// settings, the readiness, the chats it follows) and the desktop (host
// requests to the shell, window events). The engine implements both; tests
// record them.
#pragma once

#include "common/async/task.h"
#include "pets/records/pet_settings.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::pets {

/// An operation's outcome: its value, or the text the user sees.
template <class T>
using PetOutcome = std::expected<T, std::string>;

/// One assistant message of a chat, as the pet shows it.
struct MessageSnapshot {
  std::string id;
  std::string role;
  std::string text;    ///< one paragraph of the reply, at most 2,048 characters
  std::string status;  ///< empty when the message has none
  std::optional<std::string> error;
  std::optional<std::string> pause_notice;
};

/// One chat, as the pet shows it.
struct ChatSnapshot {
  std::string id;
  /// The chat's latest assistant messages (at most four), oldest first.
  std::vector<MessageSnapshot> messages;
  std::optional<std::string> project_id;
  std::optional<std::string> title;
  /// An internal agent chat or an internal native chat.
  bool internal = false;
};

/// The controller's way into the engine core. Every operation may block the
/// calling thread briefly (the core's locks); the asynchronous ones are run
/// by the controller to their end.
class PetHost {
 public:
  virtual ~PetHost() = default;
  /// The stored Pet Assistant settings; the defaults when absent, unreadable
  /// or the core is gone.
  virtual PetSettings settings() = 0;
  /// Stores the settings through the core.
  virtual common::async::Task<PetOutcome<void>> save_settings(PetSettings settings) = 0;
  /// The start-up ready flag is raised and the app lock is not engaged.
  virtual bool is_ready() = 0;
  /// The workspace's assistant name; "Assistant" when the core is gone.
  virtual std::string assistant_name() = 0;
  virtual std::optional<ChatSnapshot> find_chat(const std::string& chat_id) = 0;
  /// The workspace's active chat.
  virtual std::optional<ChatSnapshot> current_chat() = 0;
  virtual std::optional<std::string> project_name(const std::optional<std::string>& project_id) = 0;
  /// Makes the chat (else the active one) the workspace's active chat and
  /// answers the workspace state for the main window.
  virtual common::async::Task<PetOutcome<boost::json::value>> open_chat(std::optional<std::string> chat_id) = 0;
};

/// The controller's way to the desktop shell.
class PetDesktop {
 public:
  virtual ~PetDesktop() = default;
  /// One host request to the shell; its answer, or the failure's text.
  virtual common::async::Task<PetOutcome<boost::json::value>> host_request(std::string method,
                                                                           boost::json::object args) = 0;
  /// One window event for the shell; the emitter's failure text.
  virtual PetOutcome<void> emit(std::string window, std::string channel, boost::json::value value) = 0;
};

}  // namespace brackmoor::pets
