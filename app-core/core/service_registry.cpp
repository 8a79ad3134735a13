/*
 * Words the registry's refusals and checks a unit's use of a type against its declaration. The
 * header's provide, need and may_use call declares first and turn a miss into one of these errors.
 */
#include "app-core/core/service_registry.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>

namespace brackmoor::core {

std::string service_type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  // __cxa_demangle allocates with malloc, so the buffer is freed here once name holds a copy; free
  // accepts the null of a failed call.
  std::free(demangled);
  // The project's own namespace says nothing a reader needs.
  constexpr std::string_view kOwn = "brackmoor::";
  // Strips a leading prefix only: brackmoor::core::AppCore becomes core::AppCore, while the
  // namespace inside template arguments stays.
  if (name.starts_with(kOwn)) name.erase(0, kOwn.size());
  return name;
}

CoreError service_not_provided(std::string_view unit, const std::type_info& type) {
  return CoreError::invalid("The unit \"" + std::string(unit) + "\" needs " + service_type_name(type) +
                            ", which no unit before it provides.");
}

CoreError service_provided_twice(std::string_view unit, std::string_view first, const std::type_info& type) {
  return CoreError::invalid("The unit \"" + std::string(unit) + "\" provides " + service_type_name(type) +
                            ", which the unit \"" + std::string(first) + "\" already provides.");
}

CoreError service_not_declared(std::string_view unit, std::string_view as, const std::type_info& type) {
  return CoreError::invalid("The unit \"" + std::string(unit) + "\" does not declare that it " + std::string(as) +
                            " " + service_type_name(type) + ".");
}

// Callers already hold mutex_; it is not recursive, so it must not be locked again here.
bool ServiceRegistry::declares(std::string_view unit, std::vector<std::type_index> ServiceDeclaration::*list,
                               const std::type_info& type) const {
  auto declared = declared_.find(std::string(unit));
  if (declared == declared_.end()) return true;
  const std::vector<std::type_index>& named = declared->second.*list;
  return std::ranges::find(named, std::type_index(type)) != named.end();
}

}  // namespace brackmoor::core
