/*
 * Registers the file tools with the core by turning each row of files::kFileTools into traits and
 * pairing them with one shared FileToolProvider. The spec names the opener, which builds the unit
 * from the context's data folder and blocking pool.
 */
#include "engine/file_tools/file_tools_unit.h"

#include "engine/file_tools/file_tools.h"
#include "engine/unit/unit_spec.h"

#include <memory>
#include <utility>

namespace brackmoor::engine::file_tools_unit {

core::Unit make_file_tools_unit(std::filesystem::path data_folder, common::async::BlockingPool& blocking_pool) {
  core::ToolFamilyRow family;
  family.tools.reserve(files::kFileTools.size());
  for (const files::FileToolName& tool : files::kFileTools) {
    // Both flags come from `writes`, so a tool is either read-only or needs approval, never both.
    family.tools.push_back(core::ToolTraits{.name = std::string(tool.name),
                                            .read_only = !tool.writes,
                                            .needs_approval = tool.writes,
                                            .offer = core::ToolOffer::Always});
  }
  family.provider = std::make_shared<FileToolProvider>(std::move(data_folder), blocking_pool);
  core::Unit unit;
  unit.tool_families.push_back(std::move(family));
  return unit;
}

Task<Result<core::Unit>> open_file_tools_unit(const UnitContext& context) {
  co_return make_file_tools_unit(context.data_dir, *context.blocking_pool);
}


std::vector<UnitSpec> file_tools_unit_specs() {
  return {{.name = "file tools",
           .open = open_file_tools_unit}};
}

}  // namespace brackmoor::engine::file_tools_unit
