/*
 * Runs one loop over the session's events and keeps it free of slow work. Notifications are
 * handled in the loop itself, which preserves their order, while each accepted server request runs
 * as a detached task that sends its own reply. Outcomes go to the turn's queue, and only a closed
 * connection or the end of the event channel ends the loop.
 */
#include "providers/codex/codex_routing.h"

#include "common/async/strand.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

namespace brackmoor::providers {

// Takes its arguments by value because it runs detached and may outlive the pump's loop. The
// permit is held until the reply call returns, so a request still being answered keeps its slot.
common::async::Task<void> handle_codex_server_request(std::shared_ptr<CodexSession> session,
                                                      CodexRequestContext context, std::string method,
                                                      boost::json::value id, boost::json::value params,
                                                      common::async::Permit permit) {
  CodexRequestAnswer answer = co_await answer_codex_server_request(std::move(method), std::move(params), context);
  if (answer) {
    co_await reply_codex_result(std::move(session), std::move(id), std::move(*answer));
  } else {
    co_await reply_codex_error(std::move(session), std::move(id), std::move(answer.error()));
  }
  permit.release();
}

common::async::Task<void> pump_codex_turn_events(CodexEvents events, std::shared_ptr<CodexSession> session,
                                                 CodexRequestContext context, CodexOutcomeSender outcomes) {
  common::async::Semaphore limiter(kCodexRequestTasks);
  const auto executor = co_await boost::asio::this_coro::executor;
  for (;;) {
    std::optional<CodexEvent> event = co_await events.pop();
    // The channel's end reports no outcome, unlike the Closed event.
    if (!event) co_return;
    switch (event->kind) {
      case CodexEvent::Kind::Notification: {
        TurnNotificationOutcome outcome =
            handle_turn_notification(event->method, event->params, *context.host, *context.state);
        // A driver that no longer receives drops the outcome.
        if (outcome.kind != TurnNotificationOutcome::Kind::Continue) co_await outcomes.push(std::move(outcome));
        break;
      }
      case CodexEvent::Kind::ServerRequest: {
        // Does not wait for a slot, since waiting would hold up the notifications behind it. With
        // 64 tasks running, the next request is refused from the loop itself.
        std::optional<common::async::Permit> permit = limiter.try_acquire();
        if (!permit) {
          co_await reply_codex_error(session, std::move(event->id), std::string(kCodexTooManyRequestsText));
          break;
        }
        // The session and context are copied, as later events need them; only the event's parts
        // and the permit move into the task.
        boost::asio::co_spawn(common::async::fresh_strand(executor),
                              handle_codex_server_request(session, context, std::move(event->method),
                                                          std::move(event->id), std::move(event->params),
                                                          std::move(*permit)),
                              boost::asio::detached);
        break;
      }
      case CodexEvent::Kind::Closed:
        co_await outcomes.push(TurnNotificationOutcome::failed(std::move(event->message)));
        co_return;
    }
  }
}

}  // namespace brackmoor::providers
