// The chain of native services that serves the host actions the host's own
// dispatcher does not.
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

/// One link of the chain that serves the host actions the host's own
/// dispatcher does not: each link serves its names, reacts to some on their
/// way and passes everything else on to the next link.
class NativeServiceHandler {
 public:
  virtual ~NativeServiceHandler() = default;
  /// The start command, handed to the pets at start-up; none when no link has one.
  virtual Task<Result<std::optional<bj::value>>> start_command() = 0;
  /// Serves one host action or passes it on.
  virtual Task<Result<HostActionOutcome>> handle_native_action(std::string method, bj::object args,
                                                               HostActionContext context) = 0;
  /// A cloud attachment the link owns, resolved for a turn.
  virtual Task<Result<bj::value>> resolve_cloud_attachment(std::string chat_id, std::string attachment_id,
                                                           std::string provider, std::string path,
                                                           CancelHandle scope) = 0;
  /// Lets go of everything the link holds for a chat.
  virtual Task<void> release_chat(std::string chat_id) = 0;
  /// Takes a cloud entry the link keeps under these three keys, when any.
  virtual std::optional<bj::value> take_cloud_entry(std::string_view first, std::string_view second,
                                                    std::string_view third) = 0;
  /// Ends the link's work at engine shutdown.
  virtual Task<void> shutdown() = 0;
};

}  // namespace brackmoor::core
