// The cloud storage unit: the engine's cloud service (the context every
// cloud operation is given, the cloud layer that runs them) and the
// desktop's thirteen "cloud-*" host methods over it. The start opens the
// cloud storage once and tells the main window when it needs attention;
// the app's lock and the engine's end stop the cloud work.
#pragma once

#include "app-core/core/native_service_handler.h"
#include "common/async/guarded.h"
#include "engine/cloud/cloud_layer.h"
#include "engine/unit/unit_context.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::engine::cloud_unit {

/// What the unit holds: the layer over the context.
struct CloudUnit {
  /// None when only the rows are wanted.
  std::shared_ptr<CloudLayer> layer;
  DesktopLinkPtr link;
  std::weak_ptr<core::CoreHandleCell> core_cell;
  /// The start's opening of the cloud storage; the engine's end cancels it.
  common::async::CancellationToken start_scope;
  /// Cancelled once that opening has ended; none when it never began.
  std::optional<common::async::CancellationToken> start_ended;
  /// Warnings that wait for the shell to create the main window.
  common::async::Guarded<std::vector<common::async::CancelRegistration>> waiting_warnings;
};

/// The thirteen rows, each entering the layer, and the unit's hooks.
core::Unit make_cloud_unit(std::shared_ptr<CloudUnit> unit);

/// The cloud service's link of the host action chain, over `inner`: a
/// cloud attachment is read as the operation "cloud:read", a working copy's
/// link is looked up in the service's map, and the start command refreshes
/// the sidebar's summary once the links inside it answered; everything
/// else passes on.
std::shared_ptr<core::NativeServiceHandler> cloud_chain_link(std::shared_ptr<CloudUnit> unit,
                                                             std::shared_ptr<core::NativeServiceHandler> inner);

/// The link id of the edit working copy at `path` of the chat's project
/// `folder` (the path taken below the folder when it lies inside it, each
/// backslash read as "/"); none while the app is locked.
std::optional<std::string> find_working_copy_link(const cloud::CloudServiceContext& context, std::string_view chat_id,
                                                  std::string_view folder, std::string_view path);

/// Needs the helper modes (the legacy key source); provides the chain's
/// cloud link (`host_unit::CloudChainLink`).
Task<Result<core::Unit>> open_cloud_unit(const UnitContext& context);

}  // namespace brackmoor::engine::cloud_unit
