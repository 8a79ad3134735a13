#include "engine/native_providers/bridge_folder_unit.h"

#include "engine/native_providers/native_turn_runner.h"
#include "engine/unit/unit_spec.h"
#include "providers/claude/claude_launch.h"
#include "providers/mcp_bridge/mcp_bridge.h"

namespace brackmoor::engine::native_providers_unit {

Task<Result<core::Unit>> open_bridge_folder_unit(const UnitContext& context) {
  auto folder = std::make_shared<NativeBridgeFolder>(NativeBridgeFolder{context.data_dir / kNativeBridgesFolder});
  // What a killed engine left: its bridge files here, and Claude Code's
  // private folders in the temporary folder (only those no engine holds).
  auto sweep = [path = folder->path] {
    providers::sweep_stale_private_temp_dirs();
    return providers::sweep_stale_bridge_files(path).has_value();
  };
  (void)co_await context.open_on_pool(std::move(sweep));
  if (auto provided = context.provide(folder); !provided) co_return std::unexpected(std::move(provided.error()));
  co_return core::Unit{};
}


std::vector<UnitSpec> native_providers_unit_specs() {
  return {{.name = "provider program bridges",
           .open = open_bridge_folder_unit,
           .provides = services<NativeBridgeFolder>()}};
}

}  // namespace brackmoor::engine::native_providers_unit
