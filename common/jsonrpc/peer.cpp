/*
 * Matches outgoing calls to incoming replies through one locked table of pending calls.
 * `open_call` puts a sender into the table and hands the receiver to a `Call`; `receive` or
 * `resolve` later settles that entry, or `end` and `fail_pending` fail it. What the peer sends
 * goes out through the owner's writer. The state is shared with open calls and running coroutines,
 * which keep it alive.
 */
#include "common/jsonrpc/peer.h"

#include "common/async/timeouts.h"
#include "common/errors/internal_failure.h"
#include "common/jsonrpc/peer_state.h"

#include <utility>

namespace brackmoor::common::jsonrpc {

namespace bj = boost::json;

namespace {

/// The owner's writer; a peer built without one has nothing to write with.
async::Task<bool> write_with(const std::shared_ptr<detail::PeerState>& state, bj::value message) {
  if (!state->options.write) fail_internal("a JSON-RPC peer without a writer was asked to write");
  return state->options.write(std::move(message));
}

/// Fails every call of `table` with Ended and `reason`, and empties it.
void fail_calls(detail::PeerState::Table& table, const std::string& reason) {
  // Both callers hold the table's lock for the whole loop and the clear, so nobody else who takes
  // the lock sees a filled slot whose entry still stands.
  for (auto& [id, reply] : table.calls) {
    (void)reply.send(std::unexpected(CallError{CallError::Kind::Ended, {}, reason}));
  }
  table.calls.clear();
}

}  // namespace

Peer::Peer(PeerOptions options) : state_(std::make_shared<detail::PeerState>(std::move(options))) {}

const Envelope& Peer::envelope() const noexcept { return state_->options.envelope; }

std::expected<Call, CallError> Peer::open_call() {
  Id id = state_->ids.next();
  auto [sender, receiver] = async::make_oneshot<Reply>();
  {
    // The end check, the limit check and the insertion share one lock, so `end` cannot slip in
    // between and leave behind an entry it never failed.
    auto held = state_->table.lock();
    if (held->ended) return std::unexpected(CallError{CallError::Kind::Ended, {}, *held->ended});
    // With a limit of 2, a third call is refused while two wait; its id is spent all the same.
    if (held->calls.size() >= state_->options.max_pending) {
      return std::unexpected(CallError{CallError::Kind::Refused, {}, {}});
    }
    // The id is copied here because the `Call` needs it too, to find its entry again when it
    // withdraws.
    held->calls.emplace(id, std::move(sender));
  }
  return Call(state_, std::move(id), std::move(receiver));
}

async::Task<CallResult> Peer::call(std::string method, bj::value params,
                                   std::optional<std::chrono::steady_clock::duration> timeout) {
  // Held across the awaits; once `open_call` has returned, the coroutine no longer goes through
  // `this`.
  const std::shared_ptr<detail::PeerState> state = state_;
  // The entry must stand before the request is written, or a reply that comes while the write is
  // still finishing would find no call and be a Stray.
  std::expected<Call, CallError> opened = open_call();
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  Call call = std::move(*opened);
  bj::value message(state->options.envelope.request(call.id(), method, std::move(params)));
  // A side that stopped reading may hold up the write: it is bounded like
  // the wait for the reply.
  std::optional<bool> sent;
  if (timeout) {
    sent = co_await async::with_timeout(write_with(state, std::move(message)), *timeout);
  } else {
    sent = co_await write_with(state, std::move(message));
  }
  // An empty `sent` means the time ran out, false that the writer failed. Either return destroys
  // `call`, which takes its entry out of the table.
  if (!sent) co_return std::unexpected(CallError{CallError::Kind::TimedOut, {}, {}});
  if (!*sent) co_return std::unexpected(CallError{CallError::Kind::Unsent, {}, {}});
  // The wait gets the full `timeout` again: with 5 s, a write of 4 s and a reply 4 s later still
  // succeed.
  Reply reply = co_await call.wait(timeout);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_outcome(std::move(*reply));
}

async::Task<bool> Peer::notify(std::string method, bj::value params) {
  const std::shared_ptr<detail::PeerState> state = state_;
  co_return co_await write_with(state, state->options.envelope.notification(method, std::move(params)));
}

async::Task<bool> Peer::reply(bj::value id, bj::value result) {
  const std::shared_ptr<detail::PeerState> state = state_;
  co_return co_await write_with(state, state->options.envelope.result(id, std::move(result)));
}

async::Task<bool> Peer::reply_error(bj::value id, std::int64_t code, std::string message) {
  const std::shared_ptr<detail::PeerState> state = state_;
  co_return co_await write_with(state, state->options.envelope.error(id, code, message));
}

Received Peer::receive(const bj::value& message) {
  Received received;
  const MessageKind kind = state_->options.envelope.kind_of(message);
  if (kind == MessageKind::Other) return received;
  const bj::object& object = message.get_object();
  if (kind == MessageKind::Reply) {
    const std::optional<Id> id = read_id(object.if_contains("id"));
    // The copy is the call's own, whatever memory the message lives in.
    const bool settled = id && state_->settle(*id, [&] { return Reply(bj::object(object, bj::storage_ptr())); });
    received.kind = settled ? Received::Kind::Reply : Received::Kind::Stray;
    return received;
  }
  received.kind = kind == MessageKind::Request ? Received::Kind::Request : Received::Kind::Notification;
  // `kind_of` found a text "method" for both remaining kinds, so neither step can throw.
  received.method = object.at("method").get_string();
  if (kind == MessageKind::Request) received.id = object.if_contains("id");
  // if_contains gives a pointer into `message`, null when the member is absent, so `message` has
  // to outlive its use.
  received.params = object.if_contains("params");
  return received;
}

// Settles by the `id` given; the reply's own "id" member is not looked at.
bool Peer::resolve(const Id& id, bj::object reply) {
  return state_->settle(id, [&] { return Reply(std::move(reply)); });
}

void Peer::end(std::string reason) {
  auto held = state_->table.lock();
  // The first reason stays; a second end changes nothing.
  if (held->ended) return;
  // Runs before the move below, which would leave `reason` without its text for the waiting calls.
  fail_calls(*held, reason);
  held->ended = std::move(reason);
}

// Leaves `ended` unset, so new calls can still be opened afterwards. The temporary lock lasts
// until the full statement is done.
void Peer::fail_pending(std::string reason) { fail_calls(*state_->table.lock(), reason); }

std::size_t Peer::pending_calls() const { return state_->table.lock()->calls.size(); }

}  // namespace brackmoor::common::jsonrpc
