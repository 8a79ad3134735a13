/*
 * Carries a front-end request from the update gate to its answer. The main-window and remote
 * entries both go through one path, which looks up the request's row, refuses or counts it under
 * the run lock, dispatches it, and checks the core's lock before handing back a success. The main
 * window then gets an envelope around the result, while the remote entry gets a plain tree or the
 * error itself.
 */
#include "app-core/core/requests.h"

#include "app-core/core/dispatch.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/unit_tables.h"
#include "common/async/offload.h"

namespace brackmoor::core {

namespace cj = common::json;

namespace {

/// Written answers at least this long are read back into a tree on the
/// blocking pool, not on the engine's I/O thread.
constexpr std::size_t kPooledTreeBytes = 64 * 1024;

/// The update gate of a request name; an unknown name is held.
UpdateGate update_gate_of(const DispatchRow* row) { return row ? row->gates.update : UpdateGate::Held; }

}  // namespace

void end_inflight_request(AppCore& core) {
  with_run_state(core, [](RunState& run) {
    if (run.inflight_requests > 0) --run.inflight_requests;
  });
}

// A moved-from guard holds no core, so one count is taken back once however often the guard is
// moved.
InflightGuard::~InflightGuard() {
  if (!core_ || !run_state_is_healthy(*core_)) return;
  try {
    end_inflight_request(*core_);
  } catch (...) {
    // The run lock broke meanwhile; the core is unhealthy and the count no longer matters.
  }
}

Task<Result<cj::OutgoingValue>> run_core_command(std::shared_ptr<AppCore> core, std::string method,
                                                 bj::value args) {
  const DispatchRow* row = core->tables->find_request(method);
  const UpdateGate update = update_gate_of(row);
  // Check and count share one hold of the run lock, so no other holder of it can act between them.
  // During an update a Held request is refused uncounted; a Status request passes, also uncounted.
  const bool refused = with_run_state(*core, [&update](RunState& run) {
    if (run.update_installing && update == UpdateGate::Held) return true;
    if (update != UpdateGate::Status) ++run.inflight_requests;
    return false;
  });
  if (refused) co_return std::unexpected(CoreError::invalid(kUpdateInstallingText));
  std::optional<InflightGuard> inflight;
  if (update != UpdateGate::Status) inflight.emplace(core);
  auto result = co_await dispatch_core_command(core, method, std::move(args));
  // A success is withheld if the core is found locked after the dispatch, unless the row is marked
  // Served. An unknown name has no row, so it is checked too; an error from the dispatch is kept
  // as it is.
  if (result && !(row && row->gates.lock == LockGate::Served)) {
    if (auto unlocked = ensure_core_unlocked(*core); !unlocked) result = std::unexpected(std::move(unlocked.error()));
  }
  co_return result;
}

Task<cj::OutgoingValue> serve_main_window_command(std::shared_ptr<AppCore> core, std::string method,
                                                  bj::value args) {
  auto result = co_await run_core_command(std::move(core), std::move(method), std::move(args));
  if (result) {
    if (auto* written = std::get_if<cj::WrittenJson>(&*result)) {
      std::string text;
      // The opening takes 19 characters and the closing brace one, so 24 covers the envelope; a
      // tail is not counted in.
      text.reserve(written->text.size() + 24);
      text += R"({"ok":true,"value":)";
      text += written->text;
      cj::WrittenJson envelope;
      if (written->shared) {
        // The shared text stays where it is: the envelope closes after it.
        envelope.shared = std::move(written->shared);
        envelope.tail = std::move(written->tail);
        envelope.tail += '}';
      } else {
        text += written->tail;
        text += '}';
      }
      envelope.text = std::move(text);
      co_return cj::OutgoingValue(std::move(envelope));
    }
  }
  bj::object envelope;
  if (result) {
    envelope["ok"] = true;
    envelope["value"] = std::move(std::get<bj::value>(*result));
  } else {
    envelope["ok"] = false;
    envelope["error"] = common::fmt_core_error(result.error());
  }
  co_return cj::OutgoingValue(bj::value(std::move(envelope)));
}

Task<Result<bj::value>> dispatch_remote_core_command(std::shared_ptr<AppCore> core, std::string method,
                                                     std::optional<bj::object> args) {
  // Missing arguments become an empty object, not null.
  bj::value arguments = args ? bj::value(std::move(*args)) : bj::value(bj::object());
  auto result = co_await run_core_command(core, std::move(method), std::move(arguments));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return co_await answer_tree(std::move(core), std::move(*result));
}

Task<Result<bj::value>> answer_tree(std::shared_ptr<AppCore> core, cj::OutgoingValue answer) {
  const auto* written = std::get_if<cj::WrittenJson>(&answer);
  // For example, 65,536 bytes go to the pool and 65,535 are read here; an answer that is already a
  // tree never goes there.
  if (written && written->size() >= kPooledTreeBytes) {
    auto read = [answer = std::move(answer)]() mutable { return cj::outgoing_tree(std::move(answer)); };
    co_return co_await common::async::offload(core->blocking_pool, std::move(read));
  }
  co_return cj::outgoing_tree(std::move(answer));
}

}  // namespace brackmoor::core
