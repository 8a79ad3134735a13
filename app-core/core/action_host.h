// The host's native services: the host actions they serve, what they hold
// for chats, and their end.
#pragma once

#include "app-core/core/chat_workspace.h"
#include "app-core/core/core_effect.h"
#include "app-core/core/core_names.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::core {

/// Host actions and the native services behind them as the core reaches them.
class ActionHost {
 public:
  /// The role's name, as the host's lock check says it.
  static constexpr std::string_view kRoleName = "actions";

  virtual ~ActionHost() = default;
  /// Serves one host action in the given working context.
  virtual Task<Result<HostActionOutcome>> host_action(std::string method, bj::object args,
                                                      HostActionContext context) = 0;
  /// Lets the native services go of everything they hold for the chat.
  virtual Task<void> release_chat(std::string chat_id) = 0;
  /// Takes the cloud entry a native service keeps under these keys, when any.
  virtual std::optional<bj::value> take_cloud_entry(std::string_view first, std::string_view second,
                                                    std::string_view third) = 0;
  /// Ends the host's services at engine shutdown.
  virtual Task<void> shutdown() = 0;
};

}  // namespace brackmoor::core
