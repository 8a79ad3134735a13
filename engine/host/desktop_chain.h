// The end of the host action chain: the desktop itself, which answers the
// lock names with true and refuses every other name it is handed. As a
// unit it lets the chain go of a chat and ends it at shutdown.
#pragma once

#include "app-core/core/native_service_handler.h"
#include "engine/unit/unit_context.h"

#include <functional>
#include <memory>

namespace brackmoor::engine::host_unit {

using core::HostActionContext;
using core::HostActionOutcome;

/// The innermost link of the host action chain: the desktop itself.
class DesktopNativeHandle final : public core::NativeServiceHandler {
 public:
  Task<Result<std::optional<bj::value>>> start_command() override;
  Task<Result<HostActionOutcome>> handle_native_action(std::string method, bj::object args,
                                                       HostActionContext context) override;
  Task<Result<bj::value>> resolve_cloud_attachment(std::string chat_id, std::string attachment_id,
                                                   std::string provider, std::string path,
                                                   core::CancelHandle scope) override;
  Task<void> release_chat(std::string chat_id) override;
  std::optional<bj::value> take_cloud_entry(std::string_view first, std::string_view second,
                                            std::string_view third) override;
  Task<void> shutdown() override;
};

/// The cloud service's link of the chain, made over the link inside it;
/// provided by the cloud unit, which opens before the chain's unit.
struct CloudChainLink {
  std::function<std::shared_ptr<core::NativeServiceHandler>(std::shared_ptr<core::NativeServiceHandler> inner)> over;
};

/// The chain's unit: it makes the chain from the inside out (the desktop,
/// then the cloud service's link when its unit provided one), provides the
/// chain's head, lets the chain go of a chat and ends it at shutdown.
Task<Result<core::Unit>> open_desktop_chain_unit(const UnitContext& context);

}  // namespace brackmoor::engine::host_unit
