// One model round on a provider program (Claude Code, Codex, Devin): the
// start checks, the round's records, the adapter the driver and the bridge
// call back through, the project MCP bridge for exactly the round's life, a
// change snapshot before and a scan after, and every usage record reported
// before the result returns.
#pragma once

#include "app-core/core/provider_runtime.h"
#include "engine/native_providers/native_environment.h"
#include "engine/native_providers/native_drivers.h"

#include <boost/json/object.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace brackmoor::common::async {
class BlockingPool;
}  // namespace brackmoor::common::async

namespace brackmoor::engine::native_providers_unit {

inline constexpr const char* kInvalidNativeAccessText = "Invalid native access policy.";
inline constexpr const char* kNativeSnapshotFailedText = "Native change snapshot failed.";
inline constexpr const char* kFileChangeScanTitle = "File change scan";
inline constexpr const char* kFileChangeScanFailedText =
    "The native change scan did not finish. Existing files are retained.";
inline constexpr const char* kFileChangeScanLimitedText =
    "Some large, binary, ignored, or capped files are outside this text snapshot.";
/// The folder of the data folder that holds the open bridges' files.
inline constexpr const char* kNativeBridgesFolder = "native-bridges";

/// What the runner needs of the engine, fixed at start.
struct NativeRunner {
  std::filesystem::path data_dir;
  std::shared_ptr<NativeEnvironment> environment;
  /// Runs the snapshots and scans; a round that offers tools fails its
  /// snapshot without one.
  common::async::BlockingPool* blocking_pool = nullptr;
  NativeDrivers drivers;
  /// The catalogue's details of a model (the Claude Code road's windows).
  std::function<boost::json::object(const core::Provider&, const core::ModelInfo&)> model_details;
  std::vector<std::chrono::milliseconds> claude_retry_delays;
};

/// Runs one round of a provider program. Dropping the task stops the round:
/// the driver's program, the bridge and its file go with it.
core::Task<core::Result<core::ModelTurnOutcome>> run_native_turn(const NativeRunner& runner,
                                                                 core::ModelTurnRequest request,
                                                                 std::shared_ptr<core::TurnEventSink> sink,
                                                                 core::CancelHandle cancel);

}  // namespace brackmoor::engine::native_providers_unit
