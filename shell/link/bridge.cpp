#include "shell/link/bridge.h"

#include <csignal>

#include "common/os/child.h"
#include "shell/link/engine_thread.h"
#include "shell/link/stop_engine.h"
#include "updates/trial_reports.h"

namespace brackmoor::shell {

namespace bridge_detail {
// A write to an engine that went away is a failed write, not the end of the shell.
void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }
}  // namespace bridge_detail

Bridge::Bridge(std::shared_ptr<HostRequestHandler> window_side)
    : handler(std::move(window_side)), engine_thread((bridge_detail::ignore_broken_pipes(), std::make_unique<EngineThread>())) {}

Bridge::~Bridge() {
  stop_engine(*this);
  // The engine thread ends before the fields its tasks touch.
  engine_thread.reset();
}

std::uint64_t new_call_id(Bridge& bridge) { return bridge.next_call_id.fetch_add(1) + 1; }

bool add_pending_call(Bridge& bridge, std::uint64_t id, CallReplyHandler reply, std::size_t limit, LongValueStart raw) {
  auto pending_calls = bridge.pending_calls.lock();
  if (pending_calls->size() >= limit) return false;
  pending_calls->emplace(id, PendingCall{.reply = std::move(reply), .raw = std::move(raw)});
  return true;
}

void remove_pending_call(Bridge& bridge, std::uint64_t id) { bridge.pending_calls.lock()->erase(id); }

std::shared_ptr<SelectedStart> selected_start(Bridge& bridge) { return *bridge.selected_runtime.lock(); }

}  // namespace brackmoor::shell
