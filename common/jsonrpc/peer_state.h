// The state a peer's handles and its calls share: the options, the ids and
// the table of pending calls with the end of the stream. Not for use
// outside this folder.
#pragma once

#include "common/async/guarded.h"
#include "common/async/oneshot.h"
#include "common/jsonrpc/peer.h"

#include <optional>
#include <string>
#include <unordered_map>

namespace brackmoor::common::jsonrpc::detail {

struct PeerState {
  explicit PeerState(PeerOptions given) : options(std::move(given)), ids(options.ids) {}

  /// The pending calls and the end, under one lock.
  struct Table {
    std::unordered_map<Id, async::OneShotSender<Reply>> calls;
    /// The end's reason, once the stream has ended.
    std::optional<std::string> ended;
  };

  /// Settles the call `id` with what `make` returns, under the lock; false
  /// when none waits under it (`make` is then not called).
  template <class Make>
  bool settle(const Id& id, Make&& make) {
    auto held = table.lock();
    auto found = held->calls.find(id);
    if (found == held->calls.end()) return false;
    // Sent before the entry goes: a call that finds its entry gone finds
    // its reply in the slot. Sending runs nothing of the receiver's here.
    (void)found->second.send(make());
    held->calls.erase(found);
    return true;
  }

  /// Removes the call `id` unsettled; false when it is not there.
  bool remove(const Id& id) {
    std::optional<async::OneShotSender<Reply>> released;  // let go of after the lock
    auto held = table.lock_unless_poisoned();
    if (!held) return false;
    auto found = (*held)->calls.find(id);
    if (found == (*held)->calls.end()) return false;
    released.emplace(std::move(found->second));
    (*held)->calls.erase(found);
    return true;
  }

  const PeerOptions options;
  IdSequence ids;
  async::Guarded<Table> table;
};

}  // namespace brackmoor::common::jsonrpc::detail
