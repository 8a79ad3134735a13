/*
 * Sets up one EnvironmentRole from the start facts and offers it in two ways: as the
 * core::EnvironmentHost service and through the "host-info" method. Both share the role and so
 * answer from the same stored description. Probes are handed to the blocking pool.
 */
#include "engine/environment/environment_unit.h"

#include "common/async/offload.h"
#include "common/text/text.h"
#include "engine/environment/environment_probe.h"
#include "engine/unit/unit_spec.h"

#include <filesystem>
#include <system_error>
#include <utility>

namespace brackmoor::engine::environment_unit {

namespace {

// A free coroutine taking the role by value, so its frame holds a share for as long as it is
// suspended.
Task<Result<core::HostActionOutcome>> host_info_action(std::shared_ptr<EnvironmentRole> role) {
  core::HostActionOutcome outcome;
  outcome.value = co_await role->host_environment();
  co_return outcome;
}

}  // namespace

Task<bj::value> EnvironmentRole::host_environment() { co_return environment_; }

Task<Result<std::string>> EnvironmentRole::resolve_project_directory(std::string path) {
  std::error_code error;
  // canonical follows links and needs the path to exist, so a missing folder is a storage error,
  // while an existing file fails the next check as invalid.
  auto canonical = std::filesystem::canonical(std::filesystem::path(path), error);
  if (error) co_return std::unexpected(CoreError::storage(error.message()));
  if (!std::filesystem::is_directory(canonical, error)) {
    co_return std::unexpected(CoreError::invalid("Choose a project directory."));
  }
  co_return common::text::to_valid_utf8_lossy(canonical.native());
}

Task<bj::object> EnvironmentRole::probe_environment(core::ProjectRef project, bj::value operation) {
  // Named first: g++ 12 destroys a by-value lambda temporary of a co_await twice.
  auto probe = [project = std::move(project), operation = std::move(operation)] {
    // Qualified because the plain name would find the member function. The variables are read when
    // the probe runs on the pool, not when it is requested.
    return environment_unit::probe_environment(project, operation, current_probe_variables());
  };
  co_return co_await common::async::offload(*blocking_pool_, std::move(probe));
}

Task<Result<core::Unit>> open_environment_unit(const UnitContext& context) {
  auto facts = context.need<StartFacts>();
  if (!facts) co_return std::unexpected(std::move(facts.error()));
  auto role = std::make_shared<EnvironmentRole>((*facts)->environment, context.blocking_pool);
  core::Unit unit;
  if (auto provided = context.provide<core::EnvironmentHost>(role); !provided) {
    co_return std::unexpected(std::move(provided.error()));
  }
  core::HostMethodRow host_info;
  host_info.name = "host-info";
  host_info.handler = [role](bj::object, core::HostActionContext) { return host_info_action(role); };
  unit.host_methods.push_back(std::move(host_info));
  co_return unit;
}


// The needs and provides listed here match the need and provide calls in open_environment_unit;
// change them together.
std::vector<UnitSpec> environment_unit_specs() {
  return {{.name = "environment",
           .open = open_environment_unit,
           .needs = services<StartFacts>(),
           .provides = services<core::EnvironmentHost>()}};
}

}  // namespace brackmoor::engine::environment_unit
