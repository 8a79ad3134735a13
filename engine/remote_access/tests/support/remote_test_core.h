// What the remote access tests share: the core's own mutations and prompt
// queue with queues that wait (no turn starts), and an executor over a
// test's core, data folder and pool on a fixed clock.
#pragma once

#include "app-core/core/core_work.h"
#include "app-core/core/queue_drain.h"
#include "common/async/runtime.h"
#include "engine/remote_access/request_executor.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace brackmoor::engine::remote_access_unit::testing {

/// The seconds since 1970 the tests' executors read.
inline constexpr std::uint64_t kTestUnixNow = 1'800'000'000;

/// Queued prompts wait: no turn starts.
class WaitingQueues final : public core::QueueDrain {
 public:
  void spawn_queue_drain(std::shared_ptr<core::AppCore>, std::string) override {}
  common::async::Task<void> drain_prompt_queue(std::shared_ptr<core::AppCore>, std::string) override;
};

/// The core's mutations and prompt queue, its queues waiting.
void use_core_writes(core::CoreWork& work);

/// An executor over the core of `cell`, the data folder and the run time's
/// pool and threads; the app locked while `locked` says so (never without one).
std::shared_ptr<RemoteExecutor> test_executor(
    std::shared_ptr<core::CoreHandleCell> cell, std::function<bool()> locked, std::filesystem::path data_dir,
    common::async::Runtime& runtime, std::function<std::uint64_t()> unix_now = [] { return kTestUnixNow; });

}  // namespace brackmoor::engine::remote_access_unit::testing
