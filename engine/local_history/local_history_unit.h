// Local history as one registration unit: the host's checkpoint role that
// the turn calls before and after it runs, the desktop's "history-operation"
// and "history-configure", and the model tool "project_history", all over
// one shared service.
#pragma once

#include "app-core/core/local_history_host.h"
#include "app-core/core/unit.h"
#include "engine/local_history/local_history_service.h"
#include "engine/unit/unit_context.h"

#include <filesystem>
#include <memory>

namespace brackmoor::engine::local_history_unit {

inline constexpr const char* kChooseProjectText = "Choose a project.";
inline constexpr const char* kChooseHistoryEnabledText = "Choose whether local history is enabled.";

/// The turn's checkpoints: quietly nothing where local history does not
/// apply and no managed checkout is worked in, else a checkpoint with the
/// message `second` + " chat " + `first`, its reply dropped.
class LocalHistoryRole final : public core::LocalHistoryHost {
 public:
  explicit LocalHistoryRole(LocalHistoryHandle service) : service_(std::move(service)) {}

  // core::LocalHistoryHost
  Task<common::Status> checkpoint_local_history(core::ProjectRef project, std::string first,
                                                std::string second) override;

 private:
  LocalHistoryHandle service_;
};

/// "history-operation": the request's project (else "Choose a project."),
/// the arguments with "_sourceChatId" set to the request's chat or null.
Task<Result<core::HostActionOutcome>> history_operation(LocalHistoryHandle service, bj::object args,
                                                        core::HostActionContext context);

/// "history-configure": {"enabled": <boolean>} answered with the
/// "localHistory" setting for the core to store.
Result<core::HostActionOutcome> history_configure(const bj::object& args);

/// The unit over `service`.
core::Unit make_local_history_unit(LocalHistoryHandle service);

/// The unit: it opens the local history service and provides it (the Git
/// tool routes to it).
Task<Result<core::Unit>> open_local_history_unit(const UnitContext& context);

}  // namespace brackmoor::engine::local_history_unit
