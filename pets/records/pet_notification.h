// One notification as the pet window receives it, and the one-line excerpt
// of a chat message that it shows.
#pragma once

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::pets {

/// The longest excerpt, in characters.
inline constexpr std::size_t kExcerptLength = 150;

/// Where the message a notification follows is: its turn running, waiting
/// for the person, done or failed.
enum class PetNotificationPhase : std::uint8_t { Running, Waiting, Done, Failed };

/// The phase as the pet window reads it: "running", "waiting", "done" or
/// "failed".
std::string_view pet_notification_phase_text(PetNotificationPhase phase);

struct PetNotification {
  std::string chat_id;
  std::string message_id;
  PetNotificationPhase phase = PetNotificationPhase::Running;
  std::string excerpt;
  std::string name;  ///< the assistant's name
  std::string project_name;
  std::string chat_name;
  std::optional<bool> seen;  ///< left out of the JSON form while it holds no value
  friend bool operator==(const PetNotification&, const PetNotification&) = default;
};

/// "chatId", "messageId", "phase", "excerpt", "name", "projectName",
/// "chatName" and, when it holds a value, "seen".
boost::json::object pet_notification_json(const PetNotification& notification);

/// The first `length` characters of `text` as plain words: Markdown marks
/// ("#", "*", ">", "_") dropped, links and images reduced to their labels,
/// fenced code replaced by " [code] ", white space runs made single spaces.
std::string excerpt_text(std::string_view text, std::size_t length = kExcerptLength);

}  // namespace brackmoor::pets
