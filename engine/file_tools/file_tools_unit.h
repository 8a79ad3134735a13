// The file tools as one registration unit: the engine's unit list
// takes this row, and nothing else in the engine names the file tools.
#pragma once

#include "app-core/core/unit.h"
#include "engine/unit/unit_context.h"

#include <filesystem>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::engine::file_tools_unit {

/// The file tools' unit: one tool family, its five tools' traits (the
/// reading tools offered at "read" access, the writing tools asking first at
/// "ask"), served over `data_folder`'s saved changes on `blocking_pool`,
/// which must outlive every call.
core::Unit make_file_tools_unit(std::filesystem::path data_folder, common::async::BlockingPool& blocking_pool);

/// The unit over the data folder and the blocking pool.
Task<Result<core::Unit>> open_file_tools_unit(const UnitContext& context);

}  // namespace brackmoor::engine::file_tools_unit
