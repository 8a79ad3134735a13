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

class ServiceRegistry {
 public:
  /// Provides `service` under its type (a service provided as const is
/// needed as const); a type provided before refuses.
  /// An empty pointer counts as provided (a unit opened only for its rows).
  template <class Service>
  Status provide(std::string_view unit, std::shared_ptr<Service> service) {
    std::lock_guard lock(mutex_);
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
    auto found = services_.find(std::type_index(typeid(Service)));
    if (found == services_.end()) return std::unexpected(service_not_provided(unit, typeid(Service)));
    return std::static_pointer_cast<Service>(found->second.service);
  }

  /// The service of that type; empty when nobody provided it.
  template <class Service>
  std::shared_ptr<Service> find() const {
    std::lock_guard lock(mutex_);
    auto found = services_.find(std::type_index(typeid(Service)));
    if (found == services_.end()) return nullptr;
    return std::static_pointer_cast<Service>(found->second.service);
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
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, Entry> services_;
};

}  // namespace brackmoor::core
