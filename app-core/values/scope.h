// The scopes a remote access token can carry, and their reader.
#pragma once

#include <boost/json/fwd.hpp>

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace brackmoor::core {

namespace bj = boost::json;

/// One scope of a remote access token, in declaration order. What each one
/// allows is the remote access server's decision.
enum class Scope {
  ProjectsRead,
  ModelsRead,
  ChatsRead,
  ChatsCreate,
  MessagesSend,
  ChatsSteer,
  ChatsStop,
  UsageRead,
  PetRead,
};

/// Every scope, in declaration order.
inline constexpr std::array<Scope, 9> kAllScopes = {
    Scope::ProjectsRead, Scope::ModelsRead, Scope::ChatsRead, Scope::ChatsCreate, Scope::MessagesSend,
    Scope::ChatsSteer,   Scope::ChatsStop,  Scope::UsageRead, Scope::PetRead,
};

/// "projects:read", "models:read", "chats:read", "chats:create",
/// "messages:send", "chats:steer", "chats:stop", "usage:read" or "pet:read".
std::string_view scope_text(Scope scope);
/// The written form: a JSON string holding the scope's text.
bj::value scope_to_json(Scope scope);

/// Reads one scope from its JSON value: a string holding one of the nine
/// texts, or an object whose only member is named by one of them and holds
/// null. `members_in_text` is how many members the object had in the text
/// (a repeated key counts twice). The refusal is the message alone; the
/// document's reader adds where it stands.
std::expected<Scope, std::string> read_scope(const bj::value& value, std::size_t members_in_text = 1);

}  // namespace brackmoor::core
