#include "shell/link/stop_engine.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <unordered_map>

#include "common/os/child.h"
#include "shell/link/bridge.h"
#include "shell/link/engine_reader.h"
#include "shell/link/engine_thread.h"

namespace brackmoor::shell {

namespace stop_engine_detail {

// Waits up to `limit` for the leader to exit, without reaping it (a
// pidfd turns readable at the exit). The wait does not depend on any event
// loop, so it works on the engine thread as well.
void wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  const common::os::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd entry{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return;
  }
}

}  // namespace stop_engine_detail

void stop_engine(Bridge& bridge) {
  bridge.generation.fetch_add(1);
  bridge.engine_input.lock()->reset();
  {
    auto pending_calls = bridge.pending_calls.lock();
    auto waiting = std::move(*pending_calls);
    pending_calls->clear();
    for (auto& [id, call] : waiting) call.reply(std::unexpected(std::string(kEngineStoppedCallText)));
  }
  if (bridge.engine_thread) {
    // A descendant that left the group may still hold the engine's output
    // open; the reader must not wait for it.
    auto* thread = bridge.engine_thread.get();
    thread->post([thread] {
      if (auto reader = std::move(thread->reader)) reader->close();
    });
  }
  auto engine_process = bridge.engine_process.lock();
  if (auto engine = std::move(*engine_process)) {
    stop_engine_detail::wait_for_exit(engine->id(), kEngineEndGrace);
    // The leader is not reaped yet, so its group id is still its own.
    engine->kill_tree(SIGKILL);
    engine.reset();  // reaps the leader
  }
}

}  // namespace brackmoor::shell
