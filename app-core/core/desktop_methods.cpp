#include "app-core/core/desktop_methods.h"

#include <array>
#include <utility>

namespace brackmoor::core {

namespace {

// Every desktop method is served by its unit now; a name a unit is still to
// serve would stand here with its gates.
constexpr std::array<std::pair<std::string_view, RequestGates>, 0> kDesktopMethods{};

HostMethodRow placeholder_row(std::string_view name, RequestGates gates) {
  HostMethodRow row;
  row.name = name;
  row.gates = gates;
  row.placeholder = true;
  return row;
}

}  // namespace

Unit desktop_method_placeholders() {
  Unit desktop;
  desktop.name = "desktop";
  for (const auto& [name, gates] : kDesktopMethods) desktop.host_methods.push_back(placeholder_row(name, gates));
  return desktop;
}

bool is_host_method(std::string_view method) {
  for (const auto& [name, gates] : kDesktopMethods) {
    if (name == method) return true;
  }
  return false;
}

}  // namespace brackmoor::core
