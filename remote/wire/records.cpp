// The texts of the remote API's enumerations.
#include "remote/wire/records.h"

namespace brackmoor::remote {
namespace {

// Turns the API's enumerations into their wire texts, and scope and chat status texts back into
// values. A table is indexed by the enumerator's number, so its order must match the enum's
// declaration: Scope::ChatsStop is 6 and finds "chats:stop". Two templates do the lookups, and the
// name functions only pair a table with one of them.
constexpr std::array<std::string_view, kScopeCount> kScopeNames{
    "projects:read", "models:read", "chats:read", "chats:create", "messages:send",
    "chats:steer",   "chats:stop",  "usage:read", "pet:read",
};

// The size is written by hand: an eighth status added to the enum alone would come out of name_in
// as "idle".
constexpr std::array<std::string_view, 7> kChatStatusNames{
    "idle", "queued", "running", "waiting_for_approval", "finished", "failed", "cancelled",
};

constexpr std::array<std::string_view, 4> kMessageRoleNames{"user", "assistant", "system", "tool"};
constexpr std::array<std::string_view, 4> kPetMoodNames{"calm", "happy", "curious", "sleeping"};
constexpr std::array<std::string_view, 3> kSpriteFormatNames{"png", "webp", "jpeg"};

template <class Enum, std::size_t N>
std::string_view name_in(const std::array<std::string_view, N>& names, Enum value) noexcept {
  const auto index = static_cast<std::size_t>(value);
  // A number past the table, such as 9 cast to Scope, yields the first name instead of reading out
  // of bounds.
  return index < N ? names[index] : names[0];
}

template <class Enum, std::size_t N>
std::optional<Enum> value_named(const std::array<std::string_view, N>& names, std::string_view name) noexcept {
  // The match is exact and case-sensitive, so "Idle" or an empty text gives nullopt.
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view scope_name(Scope scope) noexcept { return name_in(kScopeNames, scope); }

std::optional<Scope> scope_from_name(std::string_view name) noexcept { return value_named<Scope>(kScopeNames, name); }

std::span<const std::string_view> scope_names() noexcept { return kScopeNames; }

std::vector<Scope> ScopeSet::members() const {
  std::vector<Scope> scopes;
  // Testing the bits from 0 upwards gives scope order whatever the order of insertion: PetRead
  // inserted before ProjectsRead still comes out last.
  for (std::size_t i = 0; i < kScopeCount; ++i) {
    if (contains(static_cast<Scope>(i))) scopes.push_back(static_cast<Scope>(i));
  }
  return scopes;
}

std::string_view chat_status_name(ChatStatus status) noexcept { return name_in(kChatStatusNames, status); }

std::optional<ChatStatus> chat_status_from_name(std::string_view name) noexcept {
  return value_named<ChatStatus>(kChatStatusNames, name);
}

std::span<const std::string_view> chat_status_names() noexcept { return kChatStatusNames; }

std::string_view message_role_name(MessageRole role) noexcept { return name_in(kMessageRoleNames, role); }

std::string_view pet_mood_name(PetMood mood) noexcept { return name_in(kPetMoodNames, mood); }

std::string_view sprite_format_name(SpriteFormat format) noexcept { return name_in(kSpriteFormatNames, format); }

}  // namespace brackmoor::remote
