// The desktop host the core is handed: the host roles as the units provide
// them, each role nobody provides answered by its own default, and the
// host actions answered from the tables' host methods.
#pragma once

#include "app-core/core/action_host.h"
#include "app-core/core/desktop_host.h"
#include "app-core/core/native_service_handler.h"
#include "app-core/core/service_registry.h"
#include "app-core/core/unit_tables.h"

#include <functional>
#include <memory>
#include <vector>

namespace brackmoor::services {
class PrivacyLock;
}  // namespace brackmoor::services

namespace brackmoor::engine::host_unit {

using common::Result;
using common::Status;
using common::async::Task;
namespace bj = boost::json;

/// The start's refusal when a host role the core needs has no unit.
inline constexpr const char* kRoleNotServedText = "No subsystem serves the host role ";

/// Serves the host actions from the tables: a cancelled action is refused
/// first, then the internal rows, the rows that make their own lock refusal
/// and the answers of services that are not here are given whatever the
/// lock says, then the app lock refuses, then the row's handler or, for a
/// name no unit serves, the native chain.
/// A chat is let go through the units' hooks, and the engine ends through
/// their closes.
class HostActionTable final : public core::ActionHost {
 public:
  /// `closes` are the units' shutdown hooks in their close order.
  HostActionTable(std::shared_ptr<const core::UnitTables> tables,
                  std::shared_ptr<core::NativeServiceHandler> chain,
                  std::shared_ptr<services::PrivacyLock> privacy_lock, std::vector<std::function<Task<void>()>> closes);

  // core::ActionHost
  Task<Result<core::HostActionOutcome>> host_action(std::string method, bj::object args,
                                                    core::HostActionContext context) override;
  Task<void> release_chat(std::string chat_id) override;
  std::optional<bj::value> take_cloud_entry(std::string_view first, std::string_view second,
                                            std::string_view third) override;
  /// The units' closes, in their close order.
  Task<void> shutdown() override;

 private:
  std::shared_ptr<const core::UnitTables> tables_;
  std::shared_ptr<core::NativeServiceHandler> chain_;
  std::shared_ptr<services::PrivacyLock> privacy_lock_;
  std::vector<std::function<Task<void>()>> closes_;
};

/// The host over the units' services, `actions` among them: Invalid
/// kRoleNotServedText with the role's name when nobody provides a role the
/// core cannot do without (the app lock, the credentials, the environment,
/// the images, local history, the saved changes, the tool results, the
/// usage); a role with a default of its own may go unprovided.
Result<std::shared_ptr<core::DesktopHost>> open_desktop_host(std::shared_ptr<const core::ServiceRegistry> services);

}  // namespace brackmoor::engine::host_unit
