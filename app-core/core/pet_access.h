// What the services beside the core may reach of it: the pets' access
// object, the pets' snapshot of one chat, and the probes handed to other
// services (the saved MCP servers and the app lock). Each operation upgrades
// the core handle for its own duration and falls back when the core is not,
// or no longer, available.
#pragma once

#include "app-core/core/app_core.h"
#include "app-core/core/page_events.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core {

inline constexpr const char* kUnknownPetSettingText = "Unknown pet setting.";
inline constexpr const char* kInvalidPetSettingsText = "Invalid Pet Assistant settings.";
/// The event sent once new pet settings are saved.
inline constexpr std::string_view kPetsUpdatedEventType = page_event("pets-updated");

/// The most replies a pet snapshot carries, and the limits of their texts
/// (in characters).
inline constexpr std::size_t kPetReplyCount = 4;
inline constexpr std::size_t kPetReplyTextLimit = 2048;
inline constexpr std::size_t kPetReplyNoteLimit = 500;

/// One content part of a pet reply.
struct PetContentPart {
  std::string type;  ///< always "text"
  std::string text;
  friend bool operator==(const PetContentPart&, const PetContentPart&) = default;
};

/// One assistant message as a pet shows it.
struct PetReply {
  std::string message_id;
  std::string role;  ///< a copy of the message's role ("assistant")
  /// The first non-blank paragraph of the reply, at most kPetReplyTextLimit characters.
  std::string text;
  std::optional<std::string> status;
  /// The message's error, at most kPetReplyNoteLimit characters.
  std::optional<std::string> error;
  /// The message's "pauseNotice" when it is a text, at most kPetReplyNoteLimit characters.
  std::optional<std::string> pause_notice;
  /// One "text" part holding a copy of `text`.
  std::vector<PetContentPart> parts;
  friend bool operator==(const PetReply&, const PetReply&) = default;
};

/// What a pet shows of one chat.
struct PetChatSnapshot {
  /// The chat's last kPetReplyCount assistant replies, oldest first.
  std::vector<PetReply> replies;
  std::string chat_id;
  std::string project_id;
  std::string title;
  /// The chat is marked "internalAgent" or "internalNative".
  bool internal = false;
  friend bool operator==(const PetChatSnapshot&, const PetChatSnapshot&) = default;
};

/// The pet snapshot of the chat with this id, internal chats included; none
/// when no chat has the id. Takes the core lock once.
std::optional<PetChatSnapshot> pet_chat_snapshot(AppCore& core, std::string_view chat_id);

/// The text a pet shows for one assistant message: the text of its flow's
/// last "text" block (when that block's "text" is a JSON text) or else its
/// content, reduced to the first paragraph that is not blank and cut to
/// kPetReplyTextLimit characters.
std::string pet_reply_text(const Message& message);

/// The pet service's way into the core. Copies share the same cell, probe
/// and flag; every operation may run on any thread.
class PetCoreAccess {
 public:
  /// `app_lock_engaged` tells whether the app lock is engaged (an empty
  /// probe reads as engaged); `display_flag` is the shared flag that lets
  /// the pets show at all (a missing flag reads as false).
  PetCoreAccess(std::shared_ptr<CoreHandleCell> cell, std::function<bool()> app_lock_engaged,
                std::shared_ptr<std::atomic<bool>> display_flag);

  /// The stored "petAssistant" value; none when the core is not available
  /// or the setting is absent. The pet service decodes it and applies its
  /// defaults when it does not decode.
  std::optional<bj::value> pet_settings() const;

  /// Checks the four members of the settings record's JSON form against the
  /// setting descriptors, stores the whole object as "petAssistant", saves
  /// and sends {"type": "pets-updated"}. A refused update stores nothing.
  Task<Status> update_pet_settings(bj::object settings) const;

  /// False while the display flag is false, else true unless the app lock is engaged.
  bool pets_may_show() const;

  /// The assistant profile's name; "Assistant" when the core is not available.
  std::string assistant_name() const;

  /// The pet snapshot of a chat; none when it is missing or the core is not available.
  std::optional<PetChatSnapshot> chat_snapshot(std::string_view chat_id) const;

  /// The pet snapshot of the active chat; none when there is none or the
  /// core is not available.
  std::optional<PetChatSnapshot> active_chat_snapshot() const;

  /// The project's name; none when no id is given, no project has it or the
  /// core is not available.
  std::optional<std::string> project_name(const std::optional<std::string>& project_id) const;

  /// Brings a chat (the given one, else the active one) forward in the main
  /// window: makes it and its project the active ones, saves and answers
  /// the workspace's state view. Refused while the app is locked, before
  /// the host is asked to do anything.
  Task<Result<bj::value>> open_chat(std::optional<std::string> chat_id) const;

 private:
  std::shared_ptr<AppCore> core_or_null() const;
  bool app_lock_engaged() const;

  std::shared_ptr<CoreHandleCell> cell_;
  std::function<bool()> app_lock_engaged_;
  std::shared_ptr<std::atomic<bool>> display_flag_;
};

// Probes ---------------------------------------------------------------------------

/// The probe `saved_mcp_servers`: the saved MCP server list of the core the
/// cell holds; an empty list when the core is not available.
std::function<bj::array()> saved_mcp_servers(std::shared_ptr<CoreHandleCell> cell);

/// The probe `app_locked`: whether the app lock is engaged (an empty
/// `is_app_locked` reads as engaged).
std::function<bool()> app_locked(std::function<bool()> is_app_locked);

/// The probe `app_unlocked`: the negation of `app_locked`.
std::function<bool()> app_unlocked(std::function<bool()> is_app_locked);

}  // namespace brackmoor::core
