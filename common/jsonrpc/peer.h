// One side of a JSON-RPC conversation over any transport: the ids of its
// calls, the table of calls waiting for their replies, the replies and
// errors that settle them, the notifications and requests of the other
// side, and the end of the stream.
//
// The peer does no I/O of its own. Its owner says how a message is written
// (PeerOptions::write) and feeds it every message read, in order, through
// receive(); a conversation whose envelope is not JSON-RPC settles its
// calls with resolve() instead.
//
// The peer keeps no queue of what comes in: receive() settles a reply at
// once and hands a notification or a request straight back to its caller,
// in the order fed. A reader that passes them on to a consumer does so
// through a bounded queue (common/async/bounded_queue.h) and waits for
// room, so a flood the consumer does not keep up with holds back the reads
// behind it, replies included, instead of dropping or reordering anything.
//
// Any thread may call any member; the table's lock is held only to look up,
// add, remove or settle an entry, never across a wait.
#pragma once

#include "common/async/task.h"
#include "common/jsonrpc/call.h"
#include "common/jsonrpc/call_error.h"
#include "common/jsonrpc/envelope.h"
#include "common/jsonrpc/id.h"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::common::jsonrpc {

/// Writes one whole message to the other side; false when it cannot (the
/// other side's input is closed). It may wait for room.
using Writer = std::function<async::Task<bool>(boost::json::value message)>;

/// What a peer is made of.
struct PeerOptions {
  /// The shape of the messages it writes and reads.
  Envelope envelope{};
  /// How its calls are named.
  IdScheme ids{};
  /// Most calls waiting for their replies at once; one more is refused.
  std::size_t max_pending = std::numeric_limits<std::size_t>::max();
  /// How call(), notify() and the replies write; a peer whose owner writes
  /// everything itself has none.
  Writer write{};
};

/// What receive() made of one message. The views point into the message
/// fed and live as long as it does.
struct Received {
  enum class Kind : std::uint8_t {
    Reply,         ///< the reply of a pending call, now in that call's slot
    Stray,         ///< a reply no call waits for (an unknown id, a call given up, a second reply): dropped
    Request,       ///< the other side's call: answer it with reply() or reply_error()
    Notification,  ///< the other side's notice: nothing to answer
    Other,         ///< neither: left to the caller
  };
  Kind kind = Kind::Other;
  /// Request and Notification: the method.
  std::string_view method;
  /// Request: the id as received.
  const boost::json::value* id = nullptr;
  /// Request and Notification: "params", or nullptr when there are none.
  const boost::json::value* params = nullptr;
};

/// A cheap copyable handle; copies share one peer. The end of the stream
/// is its owner's to announce (end()); the last handle gone drops the table.
class Peer {
 public:
  /// A peer with nothing pending and the stream open.
  explicit Peer(PeerOptions options);

  /// The peer's envelope, for messages its owner writes itself.
  const Envelope& envelope() const noexcept;

  /// Names a new call and puts it in the table of pending calls; writes
  /// nothing (the caller sends the request under the call's id). The id is
  /// spent even when the call is refused: Refused when max_pending calls
  /// wait, Ended once the stream has ended.
  std::expected<Call, CallError> open_call();

  /// Opens a call, writes its request and waits for the reply, each of the
  /// two bounded by `timeout` (none: unbounded). Abandoned at any await,
  /// the call leaves the table. Needs PeerOptions::write.
  async::Task<CallResult> call(std::string method, boost::json::value params,
                               std::optional<std::chrono::steady_clock::duration> timeout);

  /// Writes a notification; false when the writer could not.
  async::Task<bool> notify(std::string method, boost::json::value params);
  /// Answers the other side's request `id` with `result`; false when the writer could not.
  async::Task<bool> reply(boost::json::value id, boost::json::value result);
  /// Answers the other side's request `id` with an error; false when the writer could not.
  async::Task<bool> reply_error(boost::json::value id, std::int64_t code, std::string message);

  /// Reads one message of the other side: a reply settles its call (a copy
  /// of it goes into the call's slot), anything else is handed back.
  Received receive(const boost::json::value& message);

  /// Settles the call `id` with its reply, for envelopes that are read
  /// elsewhere; false (and `reply` dropped) when no call waits under it.
  bool resolve(const Id& id, boost::json::object reply);

  /// The stream has ended: every pending call fails with Ended and
  /// `reason`, and so does every call opened later. Only the first end
  /// counts.
  void end(std::string reason);

  /// Every call pending now fails with Ended and `reason`, and the stream
  /// stays open: a call opened later is written and waits as any other,
  /// for a side whose later calls meet the closed input or the silence
  /// themselves.
  void fail_pending(std::string reason);

  /// Calls waiting for their replies right now.
  std::size_t pending_calls() const;

 private:
  std::shared_ptr<detail::PeerState> state_;
};

}  // namespace brackmoor::common::jsonrpc
