/*
 * Pairs each request to the shell with a one-shot channel: the sending end waits in the link's
 * pending table under a fresh id, the receiving end stays with the caller. The entry goes in
 * before the request line is sent, so an answer can't come back for an id the table doesn't know
 * yet. send_host_request drops its entry through a guard, while register_evaluation leaves both
 * the sending and the removal to its caller.
 */
#include "engine/link/host_requests.h"

#include "common/async/cancelled.h"
#include "common/async/run_until_cancelled.h"

namespace brackmoor::engine {

namespace async = common::async;

namespace {

Result<std::pair<std::uint64_t, async::OneShotReceiver<Result<bj::value>>>> insert_pending(
    DesktopLink& link, std::optional<std::string> bound_window) {
  // fetch_add gives the old value, so a counter at 41 yields id 42. A request refused below has
  // still used up its id.
  std::uint64_t id = link.next_request_id.fetch_add(1) + 1;
  auto [sender, receiver] = async::make_oneshot<Result<bj::value>>();
  // One lock covers the size check and the insert, so two callers can't both take the last place.
  auto pending_requests = link.pending_requests.lock();
  if (pending_requests->size() >= kMaxPendingHostRequests) {
    return std::unexpected(CoreError::invalid(kTooManyPendingText));
  }
  pending_requests->emplace(id, PendingHostRequest{std::move(bound_window), std::move(sender)});
  return std::pair{id, std::move(receiver)};
}

}  // namespace

void remove_pending_request(DesktopLink& link, std::uint64_t id) {
  // Declared before the lock so that it is destroyed after it: the entry's sender goes away with
  // the table already unlocked. An id no longer in the table is simply ignored.
  std::optional<PendingHostRequest> removed;
  auto pending_requests = link.pending_requests.lock();
  auto entry = pending_requests->find(id);
  if (entry != pending_requests->end()) {
    removed = std::move(entry->second);
    pending_requests->erase(entry);
  }
}

Result<EvaluationEntry> register_evaluation(DesktopLink& link, std::string window) {
  if (desktop_link_closed(link)) return std::unexpected(CoreError::service(kDisconnectedText));
  auto inserted = insert_pending(link, std::move(window));
  if (!inserted) return std::unexpected(inserted.error());
  return EvaluationEntry{inserted->first, std::move(inserted->second)};
}

Task<Result<bj::value>> send_host_request(DesktopLinkPtr link, std::string method, bj::value args,
                                          async::CancellationToken scope) {
  if (scope.is_cancelled()) co_return std::unexpected(async::cancelled_error(scope));
  if (desktop_link_closed(*link)) co_return std::unexpected(CoreError::service(kDisconnectedText));

  auto inserted = insert_pending(*link, std::nullopt);
  if (!inserted) co_return std::unexpected(inserted.error());
  auto [id, reply] = std::move(*inserted);
  // Stands before the first co_await, so the entry also goes when the coroutine is destroyed while
  // suspended.
  PendingRequestGuard guard(link, id);

  bj::object line;
  line["type"] = "host";
  line["id"] = id;
  line["method"] = std::move(method);
  line["args"] = std::move(args);

  auto sent = co_await async::run_until_cancelled(scope, send_desktop_message(link, std::move(line)));
  if (!sent) co_return std::unexpected(async::cancelled_error(scope));
  if (!*sent) co_return std::unexpected(sent->error());

  auto answered = co_await async::run_until_cancelled(scope, reply.receive());
  if (!answered) co_return std::unexpected(async::cancelled_error(scope));
  // Three layers are peeled off in turn: no answer because the scope was cancelled, a channel that
  // ended without a value, then the shell's own value or error.
  auto outcome = std::move(*answered);
  if (!outcome) co_return std::unexpected(CoreError::service("Native desktop request ended."));
  co_return std::move(*outcome);
}

Task<Result<bj::value>> UpdateReadyNotifier::notify_update_ready() const {
  bj::object args;
  args["version"] = version_;
  co_return co_await send_host_request(link_, "update-ready", std::move(args),
                                       async::CancellationToken());
}

}  // namespace brackmoor::engine
