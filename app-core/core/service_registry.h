// The services that the engine's units provide to each other, found by
// their C++ type. A unit opens its own services and provides them; a later
// unit needs one by its type. Filled while the units open, one after the
// other, and read-only once the start is over.
#pragma once

#include "common/errors/core_error.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace brackmoor::core {

using common::CoreError;
using common::Result;
using common::Status;

/// A service's name as the refusals give it: its C++ type, demangled.
std::string service_type_name(const std::type_info& type);

/// The refusal of a unit that needs a service no earlier unit provided.
CoreError service_not_provided(std::string_view unit, const std::type_info& type);
/// The refusal of a unit that provides a service another unit provided first.
CoreError service_provided_twice(std::string_view unit, std::string_view first, const std::type_info& type);
/// The refusal of a unit that reaches for a service in a way its declaration
/// does not name (`as` is "needs", "may use" or "provides").
CoreError service_not_declared(std::string_view unit, std::string_view as, const std::type_info& type);

/// What a unit declared it needs, may use when present, and provides: the
/// registry holds a declared unit to it.
struct ServiceDeclaration {
  std::vector<std::type_index> needs;
  std::vector<std::type_index> may_use;
  std::vector<std::type_index> provides;
};

class ServiceRegistry {
 public:
  /// Holds `unit` to `declaration` from now on: a lookup or provision of a
  /// type it does not name refuses. A unit never declared is not checked.
  void declare(std::string_view unit, ServiceDeclaration declaration) {
    std::lock_guard lock(mutex_);
    declared_.insert_or_assign(std::string(unit), std::move(declaration));
  }

  /// Provides `service` under its type (a service provided as const is
/// needed as const); a type provided before refuses.
  /// An empty pointer counts as provided (a unit opened only for its rows).
  template <class Service>
  Status provide(std::string_view unit, std::shared_ptr<Service> service) {
    std::lock_guard lock(mutex_);
    if (!declares(unit, &ServiceDeclaration::provides, typeid(Service))) {
      return std::unexpected(service_not_declared(unit, "provides", typeid(Service)));
    }
    auto [slot, inserted] = services_.try_emplace(std::type_index(typeid(Service)));
    if (!inserted) return std::unexpected(service_provided_twice(unit, slot->second.unit, typeid(Service)));
    // A const service is kept as any other and handed out as const again.
    slot->second = Entry{std::const_pointer_cast<void>(std::static_pointer_cast<const void>(std::move(service))),
                         std::string(unit)};
    return {};
  }

  /// The service of that type, for `unit`, which refuses to open without it.
  template <class Service>
  Result<std::shared_ptr<Service>> need(std::string_view unit) const {
    std::lock_guard lock(mutex_);
    if (!declares(unit, &ServiceDeclaration::needs, typeid(Service))) {
      return std::unexpected(service_not_declared(unit, "needs", typeid(Service)));
    }
    if (!services_.contains(std::type_index(typeid(Service)))) {
      return std::unexpected(service_not_provided(unit, typeid(Service)));
    }
    return held<Service>();
  }

  /// The service of that type for `unit`, which opens without it: empty
  /// when nobody provided it.
  template <class Service>
  Result<std::shared_ptr<Service>> may_use(std::string_view unit) const {
    std::lock_guard lock(mutex_);
    if (!declares(unit, &ServiceDeclaration::may_use, typeid(Service))) {
      return std::unexpected(service_not_declared(unit, "may use", typeid(Service)));
    }
    return held<Service>();
  }

  /// The service of that type; empty when nobody provided it. For the
  /// core's desktop host, which asks for the roles of no unit of its own.
  template <class Service>
  std::shared_ptr<Service> find() const {
    std::lock_guard lock(mutex_);
    return held<Service>();
  }

  /// Whether a unit provided that type (an empty pointer included).
  template <class Service>
  bool provided() const {
    std::lock_guard lock(mutex_);
    return services_.contains(std::type_index(typeid(Service)));
  }

 private:
  struct Entry {
    std::shared_ptr<void> service;
    /// The unit that provided it.
    std::string unit;
  };
  /// The service of that type, empty when nobody provided it; under the lock.
  template <class Service>
  std::shared_ptr<Service> held() const {
    auto found = services_.find(std::type_index(typeid(Service)));
    if (found == services_.end()) return nullptr;
    return std::static_pointer_cast<Service>(found->second.service);
  }

  /// Whether `unit` names `type` in that list of its declaration (or
  /// declared nothing).
  bool declares(std::string_view unit, std::vector<std::type_index> ServiceDeclaration::*list,
                const std::type_info& type) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, Entry> services_;
  std::unordered_map<std::string, ServiceDeclaration> declared_;
};

}  // namespace brackmoor::core
