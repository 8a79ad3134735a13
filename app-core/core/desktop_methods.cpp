#include "app-core/core/desktop_methods.h"

#include <array>
#include <utility>

namespace brackmoor::core {

namespace {

// The host methods' gates: held while an update installs, refused while
// locked and before "boot-ready", but for the status requests an update
// lets through.
constexpr RequestGates kMethodHeld{};
constexpr RequestGates kMethodStatus{.update = UpdateGate::Status};
constexpr RequestGates kMethodDuringUpdate{.update = UpdateGate::Passes};

constexpr std::array<std::pair<std::string_view, RequestGates>, 7> kDesktopMethods = {{
    {"update-state", kMethodStatus},
    {"update-check", kMethodHeld},
    {"update-download", kMethodHeld},
    {"update-cancel", kMethodDuringUpdate},
    {"update-show-download", kMethodHeld},
    {"update-install", kMethodHeld},
    {"update-apply", kMethodHeld},
}};

HostMethodRow placeholder_row(std::string_view name, RequestGates gates) {
  HostMethodRow row;
  row.name = name;
  row.gates = gates;
  row.placeholder = true;
  return row;
}

}  // namespace

Subsystem desktop_method_placeholders() {
  Subsystem desktop;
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
