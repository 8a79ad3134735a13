// Scopes of remote access tokens and their reader from document text.
#include "app-core/values/scope.h"

#include "common/json/record_reader.h"

#include <optional>
#include <string>

namespace brackmoor::core {
namespace {

namespace cj = common::json;

// These follow "expected" in a refusal: null read as a scope gives "invalid type: null, expected
// enum Scope".
constexpr std::string_view kExpectScope = "enum Scope";
constexpr std::string_view kExpectNull = "null";

// Compares against scope_text itself, so reading and writing cannot drift apart. The match is
// exact: "CHATS:READ" yields nothing.
std::optional<Scope> scope_named(std::string_view text) {
  for (const Scope scope : kAllScopes) {
    if (scope_text(scope) == text) return scope;
  }
  return std::nullopt;
}

// The list of names is built from kAllScopes, so its order is the declaration order and a scope
// missing there is missing here too.
std::string unknown_variant(std::string_view text) {
  std::string message = "unknown variant `";
  message += text;
  message += "`, expected one of ";
  for (std::size_t i = 0; i < kAllScopes.size(); ++i) {
    if (i > 0) message += ", ";
    message += '`';
    message += scope_text(kAllScopes[i]);
    message += '`';
  }
  return message;
}

}  // namespace

std::expected<Scope, std::string> read_scope(const bj::value& value, std::size_t members_in_text) {
  if (const bj::string* text = value.if_string()) {
    const std::string_view name(text->data(), text->size());
    if (const auto scope = scope_named(name)) return *scope;
    return std::unexpected(unknown_variant(name));
  }
  const bj::object* object = value.if_object();
  // The count comes from the text because a parsed object cannot show a repeated key:
  // {"usage:read":null} with a count of 2 is refused. A count of 1 must mean the object really has
  // a member, since begin() is dereferenced next.
  if (object == nullptr || members_in_text != 1) {
    return std::unexpected(cj::invalid_type(value, kExpectScope).message);
  }
  const auto& member = *object->begin();
  const std::string_view name(member.key().data(), member.key().size());
  const auto scope = scope_named(name);
  // The name is judged before the value, so {"admin":5} is reported as an unknown variant and not
  // as a wrong type.
  if (!scope) return std::unexpected(unknown_variant(name));
  if (!member.value().is_null()) return std::unexpected(cj::invalid_type(member.value(), kExpectNull).message);
  return *scope;
}

std::string_view scope_text(Scope scope) {
  switch (scope) {
    case Scope::ProjectsRead:
      return "projects:read";
    case Scope::ModelsRead:
      return "models:read";
    case Scope::ChatsRead:
      return "chats:read";
    case Scope::ChatsCreate:
      return "chats:create";
    case Scope::MessagesSend:
      return "messages:send";
    case Scope::ChatsSteer:
      return "chats:steer";
    case Scope::ChatsStop:
      return "chats:stop";
    case Scope::UsageRead:
      return "usage:read";
    case Scope::PetRead:
      return "pet:read";
  }
  // Reached only by a value outside the enumerators.
  return "projects:read";
}

bj::value scope_to_json(Scope scope) { return bj::value(bj::string_view(scope_text(scope))); }

}  // namespace brackmoor::core
