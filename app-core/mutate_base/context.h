// The working state of one mutation request, shared by the operations.
#pragma once

#include "app-core/core/app_core.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::core {

/// One request's working state.
struct MutationContext {
  std::shared_ptr<AppCore> core;
  std::shared_ptr<DesktopHost> host;
  /// False when "chat-create" was asked not to open the new chat.
  bool activate = true;
  /// The chat "chat-create" made without opening it.
  std::optional<std::string> created_chat_id;
  /// Work that follows the change once it is saved: what the change removed
  /// from the workspace is let go of only when the disk no longer names it,
  /// so a kill between the two leaves nothing the workspace still needs.
  std::vector<std::function<Task<void>()>> after_saved{};
};

/// An operation: checks its value and changes the workspace; saving and the
/// answer are the dispatcher's.
using MutationOperation = Task<Status> (*)(MutationContext& context, const bj::value& value);

}  // namespace brackmoor::core
