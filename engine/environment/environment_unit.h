// The machine the engine runs on as a unit: the environment role (the
// shell's description of the machine, project folders, environment
// receipts) and "host-info".
#pragma once

#include "app-core/core/environment_host.h"
#include "engine/unit/unit_context.h"

namespace brackmoor::engine::environment_unit {

/// Serves the environment role.
class EnvironmentRole final : public core::EnvironmentHost {
 public:
  /// `blocking_pool` outlives the role.
  EnvironmentRole(bj::value environment, common::async::BlockingPool* blocking_pool)
      : environment_(std::move(environment)), blocking_pool_(blocking_pool) {}

  // core::EnvironmentHost
  Task<bj::value> host_environment() override;
  Task<Result<std::string>> resolve_project_directory(std::string path) override;
  /// The probe reads the file system, so it runs on the blocking pool.
  Task<bj::object> probe_environment(core::ProjectRef project, bj::value operation) override;

 private:
  bj::value environment_;
  common::async::BlockingPool* blocking_pool_;
};

/// The environment's unit, over the shell's description of the machine.
Task<Result<core::Unit>> open_environment_unit(const UnitContext& context);

}  // namespace brackmoor::engine::environment_unit
