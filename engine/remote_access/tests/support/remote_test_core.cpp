/*
 * Builds the parts a remote access test needs: real mutation and prompt queue runners joined to a
 * drain that does nothing, and an executor filled from the test's own cell, lock check, folder and
 * clock.
 */
#include "engine/remote_access/tests/support/remote_test_core.h"

#include "app-core/mutate/mutation.h"
#include "app-core/prompt_queue/prompt_queue_runner.h"

#include <utility>

namespace brackmoor::engine::remote_access_unit::testing {

// Finishes at once without taking a prompt, so a caller that awaits the drain simply goes on.
common::async::Task<void> WaitingQueues::drain_prompt_queue(std::shared_ptr<core::AppCore>, std::string) { co_return; }

void use_core_writes(core::CoreWork& work) {
  work.mutations = std::make_shared<core::MutationRunner>();
  work.prompt_queue = std::make_shared<core::PromptQueueRunner>();
  work.drain = std::make_shared<WaitingQueues>();
}

std::shared_ptr<RemoteExecutor> test_executor(std::shared_ptr<core::CoreHandleCell> cell, std::function<bool()> locked,
                                              std::filesystem::path data_dir, common::async::Runtime& runtime,
                                              std::function<std::uint64_t()> unix_now) {
  auto executor = std::make_shared<RemoteExecutor>();
  executor->access = RemoteCoreAccess{.core_cell = std::move(cell), .app_locked = std::move(locked)};
  executor->data_dir = std::move(data_dir);
  // Held by address, not shared: `runtime` has to outlive the executor.
  executor->pool = &runtime.blocking_pool();
  executor->home = runtime.executor();
  executor->unix_now = std::move(unix_now);
  return executor;
}

}  // namespace brackmoor::engine::remote_access_unit::testing
