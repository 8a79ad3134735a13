// The browser's test method, registered beside the browser unit only in
// builds with fault injection: the end-to-end tests reach the start-up
// sweep of the profile roots through it until the engine sweeps at start.
#pragma once

#include "app-core/core/subsystem.h"
#include "engine/unit/unit_context.h"

#include <filesystem>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::engine {

/// What the test method works over.
struct BrowserTestParts {
  /// The data folder, below which the profile roots lie.
  std::filesystem::path data_dir{};
  /// Where the sweep's file work runs.
  common::async::BlockingPool* blocking_pool = nullptr;
};

/// The one row: "test:browser-sweep" runs the start-up sweep of both
/// profile roots on the blocking pool and answers nothing.
core::Subsystem browser_test_subsystem(BrowserTestParts parts);

/// The unit, over the data folder and the blocking pool.
Task<Result<core::Subsystem>> open_browser_test_unit(const UnitContext& context);

}  // namespace brackmoor::engine
