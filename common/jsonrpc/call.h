// One call waiting for its reply: its id, its place in the peer's table of
// pending calls, and the slot the reply (or the end of the stream) fills.
//
// The place is the call's own: dropped before its reply came (the wait
// abandoned at its await point, a time limit, a cancelled task), the call
// leaves the table, and a reply that comes later is a stray.
#pragma once

#include "common/async/oneshot.h"
#include "common/async/task.h"
#include "common/jsonrpc/call_error.h"
#include "common/jsonrpc/id.h"

#include <chrono>
#include <memory>
#include <optional>

namespace brackmoor::common::jsonrpc {

namespace detail {
struct PeerState;
}  // namespace detail

class [[nodiscard]] Call {
 public:
  Call(Call&& other) noexcept = default;
  Call& operator=(Call&& other) noexcept;
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  /// Leaves the table when no reply came.
  ~Call() { (void)withdraw(); }

  /// The id the request carries.
  const Id& id() const noexcept { return id_; }

  /// The reply, or the end's error, once it came; never waits. Taken once.
  std::optional<Reply> try_reply();
  /// Completes once try_reply has something (consumes nothing, so it is
  /// safe to race); false when the wait itself was cancelled.
  async::Task<bool> wait_ready_quietly();
  /// Waits for the reply within `timeout` (for ever without one). A reply
  /// that is there when the time is up still wins; else the call leaves the
  /// table and fails with TimedOut.
  async::Task<Reply> wait(std::optional<std::chrono::steady_clock::duration> timeout);
  /// Stops waiting: the call leaves the table, and its reply, should it come
  /// later, is a stray. False when the reply or the end came first (it is
  /// then in the slot for try_reply) or the call left already.
  bool withdraw() noexcept;

 private:
  friend class Peer;
  Call(std::shared_ptr<detail::PeerState> peer, Id id, async::OneShotReceiver<Reply> reply) noexcept
      : peer_(std::move(peer)), id_(std::move(id)), reply_(std::move(reply)) {}

  std::shared_ptr<detail::PeerState> peer_;
  Id id_;
  async::OneShotReceiver<Reply> reply_;
};

}  // namespace brackmoor::common::jsonrpc
