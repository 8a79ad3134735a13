// The desktop host: the one object through which the core reaches the
// engine's services, handing out each role interface by its type from the
// services the engine's units provided. The engine supplies the
// implementations; the core only calls them, and never with the core lock
// held (core_lock.h). Callers include the header of the role they use.
//
// A role's interface names the role (`static constexpr std::string_view
// kRoleName`, as the lock check says it). A role that may go unprovided
// declares beside itself what answers in its place:
// `static std::shared_ptr<Role> unserved(const ServiceRegistry& services)`,
// built once, the first time the role is asked for.
#pragma once

#include "app-core/core/core_lock.h"
#include "app-core/core/service_registry.h"

#include <array>
#include <concepts>
#include <memory>
#include <source_location>
#include <string_view>
#include <utility>

namespace brackmoor::core {

/// A role interface: it names itself for the lock check.
template <class Role>
concept HostRole = requires {
  { Role::kRoleName } -> std::convertible_to<std::string_view>;
};

/// A role that answers from its own default when nobody provides it.
template <class Role>
concept HostRoleWithDefault = HostRole<Role> && requires(const ServiceRegistry& services) {
  { Role::unserved(services) } -> std::same_as<std::shared_ptr<Role>>;
};

/// The seam the lock check names for a role: "the host's <name> role".
template <HostRole Role>
inline constexpr auto kRoleSeam = [] {
  constexpr std::string_view kBefore = "the host's ";
  constexpr std::string_view kAfter = " role";
  constexpr std::string_view kName = Role::kRoleName;
  std::array<char, kBefore.size() + kName.size() + kAfter.size() + 1> text{};
  std::size_t at = 0;
  for (std::string_view part : {kBefore, kName, kAfter}) {
    for (char c : part) text[at++] = c;
  }
  return text;
}();

/// The host's roles. Asynchronous operations return tasks that own copies of
/// their arguments.
class DesktopHost {
 public:
  /// Over the services the units provided, complete once the start is over.
  explicit DesktopHost(std::shared_ptr<const ServiceRegistry> services) : services_(std::move(services)) {}

  /// The role's provider, else the role's own default where it declares
  /// one; a role without a default is provided before the core starts.
  template <HostRole Role>
  Role& role(std::source_location where = std::source_location::current()) const {
    expect_outside_core_lock(kRoleSeam<Role>.data(), where);
    std::shared_ptr<Role> provided = services_->find<Role>();
    if constexpr (HostRoleWithDefault<Role>) {
      if (!provided) return unserved<Role>();
    }
    return *provided;
  }

 private:
  template <HostRoleWithDefault Role>
  Role& unserved() const {
    if (std::shared_ptr<Role> made = defaults_.find<Role>()) return *made;
    // Whoever asks first builds it; a second builder's copy is dropped.
    (void)defaults_.provide<Role>("the role's default", Role::unserved(*services_));
    return *defaults_.find<Role>();
  }

  std::shared_ptr<const ServiceRegistry> services_;
  /// The defaults of the roles nobody provides, built when first asked for.
  mutable ServiceRegistry defaults_;
};

}  // namespace brackmoor::core
