#include "common/jsonrpc/call.h"

#include "common/async/timeouts.h"
#include "common/jsonrpc/peer_state.h"

#include <utility>

namespace brackmoor::common::jsonrpc {

Call& Call::operator=(Call&& other) noexcept {
  if (this != &other) {
    (void)withdraw();
    peer_ = std::move(other.peer_);
    id_ = std::move(other.id_);
    reply_ = std::move(other.reply_);
  }
  return *this;
}

std::optional<Reply> Call::try_reply() {
  std::optional<Reply> reply = reply_.try_receive();
  // Whatever filled the slot took the entry out first.
  if (reply) peer_.reset();
  return reply;
}

async::Task<bool> Call::wait_ready_quietly() { return reply_.wait_ready_quietly(); }

async::Task<Reply> Call::wait(std::optional<std::chrono::steady_clock::duration> timeout) {
  if (timeout) {
    (void)co_await async::with_timeout(reply_.wait_ready(), *timeout);
  } else {
    co_await reply_.wait_ready();
  }
  // Looked at before the deadline's verdict: a reply that is there wins.
  if (std::optional<Reply> reply = try_reply()) co_return std::move(*reply);
  if (!withdraw()) {
    // Settled just now: the slot was filled before the entry left.
    if (std::optional<Reply> reply = try_reply()) co_return std::move(*reply);
    co_return std::unexpected(CallError{CallError::Kind::Ended, {}, {}});
  }
  co_return std::unexpected(CallError{CallError::Kind::TimedOut, {}, {}});
}

bool Call::withdraw() noexcept {
  std::shared_ptr<detail::PeerState> peer = std::move(peer_);
  return peer && peer->remove(id_);
}

}  // namespace brackmoor::common::jsonrpc
