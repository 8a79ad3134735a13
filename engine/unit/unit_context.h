// What every unit of the engine opens from: the few shared parts that every
// unit may use, and the registry through which a unit provides its services
// and needs those of the units before it. A unit is declared by its own
// folder (engine/unit/unit_spec.h): its name, its opening, which opens the
// unit's own services and hands back its rows and hooks, and the services
// it needs, may use and provides.
#pragma once

#include "app-core/core/service_registry.h"
#include "app-core/core/unit.h"
#include "common/async/offload.h"
#include "engine/link/desktop_link.h"
#include "services/credentials/credential_access.h"

#include <boost/json/value.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::core {
class CoreHandleCell;
}  // namespace brackmoor::core

namespace brackmoor::services {
class PrivacyLock;
}  // namespace brackmoor::services

namespace brackmoor::engine {

/// What the bootstrap told the start, for the units that need it.
struct StartFacts {
  /// The runtime folder (canonical).
  std::filesystem::path runtime_dir;
  /// The running version, as the bootstrap named it.
  std::string version;
  /// The shell's description of the machine ("host-info").
  bj::value environment;
  /// The displays, as the bootstrap gave them.
  bj::value monitors;
  bool first_start = false;
  /// The desktop session's background switch: the allowance waits, the
  /// account readings and the catalogue refresh at start.
  bool second_start = false;
  /// The installed reporting skill, read and checked at start.
  std::string reporting_skill;
};

/// The shared parts every unit may use, and the registry, as one unit sees
/// them while it opens.
struct UnitContext {
  /// The data folder (canonical).
  std::filesystem::path data_dir{};
  /// The run time's pool for blocking work; outlives every unit.
  common::async::BlockingPool* blocking_pool = nullptr;
  DesktopLinkPtr link{};
  /// The app lock.
  std::shared_ptr<services::PrivacyLock> privacy_lock{};
  /// The keeper of stored and typed-in secrets.
  services::CredentialAccessHandle credentials{};
  /// Reaches the core once it is open.
  std::shared_ptr<core::CoreHandleCell> core_cell{};
  /// What the units before this one provided.
  core::ServiceRegistry* services = nullptr;
  /// The unit that is opening.
  std::string_view unit{};
  /// Only the unit's rows are wanted (the method list): it opens nothing,
  /// and its services are empty.
  bool rows_only = false;

  /// The service an earlier unit provided under that type; a refusal naming
  /// this unit and the service when none did.
  template <class Service>
  Result<std::shared_ptr<Service>> need() const {
    return services->need<Service>(unit);
  }
  /// The service an earlier unit provided under that type, or empty when
  /// none did; a refusal when this unit did not declare that it may use it.
  template <class Service>
  Result<std::shared_ptr<Service>> may_use() const {
    return services->may_use<Service>(unit);
  }
  /// Provides `service` to the units after this one.
  template <class Service>
  Status provide(std::shared_ptr<Service> service) const {
    return services->provide<Service>(unit, std::move(service));
  }
  /// Runs `open` on the blocking pool and answers what it answers; answers
  /// an empty value without running it when only the rows are wanted.
  template <class Open>
  Task<std::invoke_result_t<Open&>> open_on_pool(Open open) const {
    if (rows_only) co_return std::invoke_result_t<Open&>{};
    co_return co_await common::async::offload(*blocking_pool, std::move(open));
  }
  /// Runs `open` here and answers what it answers; answers an empty value
  /// without running it when only the rows are wanted.
  template <class Open>
  std::invoke_result_t<Open&> open_here(Open open) const {
    if (rows_only) return std::invoke_result_t<Open&>{};
    return open();
  }
  /// A probe of the app lock that outlives the opening.
  std::function<bool()> app_lock_probe() const;
};

/// A unit's opening: its services opened and provided, its rows and hooks
/// handed back; a failure ends the start.
using UnitOpen = std::function<Task<Result<core::Unit>>(const UnitContext& unit)>;

/// The opening of one of the core's own features (app-core/core/core_feature.h),
/// which opens nothing and builds its rows from the core alone.
UnitOpen core_feature_opening(core::Unit (*build)());

/// The unit name the start itself provides and needs under.
inline constexpr std::string_view kStartUnit = "engine start";

}  // namespace brackmoor::engine
