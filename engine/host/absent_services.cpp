#include "engine/host/absent_services.h"

#include "app-core/core/core_work.h"

#include <array>

namespace brackmoor::engine::host {

std::optional<Result<core::HostActionOutcome>> absent_service_answer(std::string_view method) {
  if (method.starts_with("remote-")) {
    return Result<core::HostActionOutcome>(std::unexpected(common::CoreError::invalid(kLocalAccessUnavailableText)));
  }
  if (method == "core:account-refresh-all") {
    return Result<core::HostActionOutcome>(std::unexpected(common::CoreError::invalid(core::kActionUnavailableText)));
  }
  // The pet controller would clear a chat that no longer exists.
  if (method == "core:pet-clear-missing-chat") return core::HostActionOutcome{.value = true, .effects = {}};
  return std::nullopt;
}

core::Subsystem absent_remote_access_rows() {
  constexpr std::array<std::string_view, 5> kNames = {"remote-state", "remote-configure", "remote-token",
                                                      "remote-pair", "remote-revoke"};
  core::Subsystem rows;
  for (std::string_view name : kNames) {
    core::HostMethodRow row;
    row.name = name;
    row.placeholder = true;
    rows.host_methods.push_back(std::move(row));
  }
  return rows;
}

}  // namespace brackmoor::engine::host
