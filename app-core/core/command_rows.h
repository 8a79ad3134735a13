// What a core command's row is written with: the request's arguments as an
// object, an answer as the reply's value, and a handler made from a
// function that takes the core, the request's name and its arguments.
#pragma once

#include "app-core/core/unit.h"

#include <memory>
#include <string>
#include <utility>

namespace brackmoor::core {

/// The request's arguments as an object; an empty one for any other value.
const bj::object& args_object(const bj::value& args);

/// An answer, tree or text, as the reply's value.
template <class Answer>
Result<common::json::OutgoingValue> as_reply(Result<Answer> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  return common::json::OutgoingValue(std::move(*answer));
}

/// A command handler for `command`, which takes the core, the request's name
/// and its arguments as they came and answers with a tree.
template <auto command>
CoreAnswerTask answered(CommandCall call) {
  co_return as_reply(co_await command(std::move(call.core), call.method, call.args));
}

}  // namespace brackmoor::core
