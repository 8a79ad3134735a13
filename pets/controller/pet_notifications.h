// The pet's notifications: what the assistant is doing in the user's chats,
// at most one notification per chat, made from the core's chat events and
// kept ordered and bounded for the pet window's state messages.
#pragma once

#include "pets/controller/pet_host.h"
#include "pets/records/pet_notification.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::pets {

/// The controller's notifications: one per chat, in the order first added.
struct PetNotificationBook {
  std::map<std::string, PetNotification, std::less<>> notifications;
  std::vector<std::string> order;     ///< chat ids, first added first
  std::optional<std::string> active;  ///< the one the window shows first
  /// Question id -> chat id: finds the chat of a question that closes
  /// without naming it.
  std::map<std::string, std::string, std::less<>> question_chats;
  /// Empties all four.
  void clear();
};

/// The most notifications kept, running and waiting ones aside.
inline constexpr std::size_t kMostPetNotifications = 50;

/// The notification of `message` in `chat`: the assistant's name, the chat's
/// project name ("Project" without one) and title ("Chat" without one), not
/// seen yet.
PetNotification build_notification(PetHost& host, const ChatSnapshot& chat, const MessageSnapshot& message,
                                   PetNotificationPhase phase, std::string excerpt);

/// Applies one chat event ("started", "delta", "error", "finished",
/// "approval", "approval-closed", and the questions "native-question" and
/// "native-question-closed", read as approvals): true when a notification was
/// built, updated or removed, which the caller follows with the state. An
/// event for a chat that no longer exists removes its notification and also
/// answers true. Every unusable event is ignored (false). The caller decides
/// beforehand whether events are taken at all (unlocked, ready, not
/// cancelled).
bool apply_chat_event(PetNotificationBook& book, PetHost& host, boost::json::object event);

/// Inserts or replaces the chat's notification (a new chat goes last in the
/// order), makes it the active one and trims.
void upsert_notification(PetNotificationBook& book, PetNotification notification);
/// Removes the chat's notification; when it was the active one, the last of
/// the order becomes active (none when no notification is left).
void remove_notification(PetNotificationBook& book, std::string_view chat_id);
/// Removes the oldest finished notifications while more than
/// kMostPetNotifications are held; running and waiting ones stay.
void trim_notifications(PetNotificationBook& book);
/// Drops the notifications whose chat is gone and renews the others'
/// project and chat names.
void refresh_notifications(PetNotificationBook& book, PetHost& host);
/// Removes the notifications whose chat is gone (the caller then sends the state).
void drop_missing_chats(PetNotificationBook& book, PetHost& host);
/// Adds the notification of the workspace's current chat's latest assistant
/// message, unless that chat is internal or has none (the caller then sends
/// the state).
void add_current_chat_notification(PetNotificationBook& book, PetHost& host);

/// The active notification as the state message carries it, or null when
/// there is none or it is gone from the map.
boost::json::value active_notification_json(const PetNotificationBook& book);
/// Every notification as the state message carries it, in the order; ids
/// missing from the map are skipped.
boost::json::array notifications_json(const PetNotificationBook& book);

}  // namespace brackmoor::pets
