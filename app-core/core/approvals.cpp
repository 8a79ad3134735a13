#include "app-core/core/approvals.h"

#include "app-core/core/action_host.h"
#include "app-core/core/app_core.h"
#include "app-core/core/events.h"
#include "app-core/core/host_actions.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/page_events.h"
#include "common/async/oneshot.h"
#include "common/async/run_until_cancelled.h"
#include "common/async/strand.h"
#include "common/text/ids.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

namespace brackmoor::core {

namespace approval_steps {

/// True when the answer (or the end of its channel) came first, false when
/// the scope was cancelled first. Only readiness is raced, so an answer that
/// arrives as the scope is cancelled is never taken and lost by the race.
Task<bool> answer_came_first(common::async::OneShotReceiver<bool>& answer, CancelHandle scope) {
  co_return co_await common::async::run_until_cancelled(scope, answer.wait_ready());
}

Task<bool> gate_request(std::weak_ptr<AppCore> weak_core, bj::object request, CancelHandle scope) {
  std::shared_ptr<AppCore> core = weak_core.lock();
  if (!core) co_return false;
  co_return co_await request_approval(std::move(core), std::move(request), std::move(scope));
}

}  // namespace approval_steps

Task<bool> request_approval(std::shared_ptr<AppCore> core, bj::object request, CancelHandle scope) {
  if (!ensure_core_unlocked(*core)) co_return false;
  if (is_cancelled(scope)) co_return false;

  // The shared browser would cover the question; whether hiding it worked
  // does not matter.
  co_await hide_shared_browser(core->host->role<ActionHost>());

  std::string id = common::text::new_uuid_v4();
  auto channel = common::async::make_oneshot<bool>();
  std::optional<std::string> chat_id;
  if (const bj::value* member = request.if_contains("chatId"); member && member->is_string()) {
    chat_id.emplace(member->get_string());
  }
  request["type"] = page_event("approval");
  request["id"] = id;
  PendingApproval pending{.chat_id = std::move(chat_id), .answer = std::move(channel.first), .shown = request, .asked = 0};
  with_run_state(*core, [&](RunState& run) {
    pending.asked = ++run.approvals_asked;
    run.approvals.insert_or_assign(id, std::move(pending));
  });
  emit_core_event(*core, bj::value(std::move(request)));

  // Callers need not run on a strand (a native session's tools may not), and
  // a race must: it runs on one of its own.
  auto executor = co_await boost::asio::this_coro::executor;
  const bool answered = co_await boost::asio::co_spawn(
      common::async::fresh_strand(executor), approval_steps::answer_came_first(channel.second, scope),
      boost::asio::use_awaitable);
  // A sender dropped without an answer reads as a decline.
  if (answered) co_return channel.second.try_receive().value_or(false);

  // Whoever removes the entry owns its sender; it is dropped after the lock
  // is released.
  auto removed = with_run_state(*core, [&](RunState& run) { return run.approvals.extract(id); });
  bj::object closed;
  closed["type"] = page_event("approval-closed");
  closed["id"] = id;
  emit_core_event(*core, std::move(closed));
  co_return false;
}

bj::array pending_approvals(AppCore& core) {
  std::vector<std::pair<std::uint64_t, bj::object>> shown = with_run_state(core, [](RunState& run) {
    std::vector<std::pair<std::uint64_t, bj::object>> copies;
    copies.reserve(run.approvals.size());
    for (const auto& [id, approval] : run.approvals) copies.emplace_back(approval.asked, approval.shown);
    return copies;
  });
  std::ranges::sort(shown, {}, &std::pair<std::uint64_t, bj::object>::first);
  bj::array listed;
  listed.reserve(shown.size());
  for (auto& [asked, event] : shown) listed.emplace_back(std::move(event));
  return listed;
}

Task<bool> SessionApprovalGate::request_approval(bj::object request, CancelHandle scope) const {
  request["chatId"] = chat_id_;
  return approval_steps::gate_request(core_, std::move(request), std::move(scope));
}

}  // namespace brackmoor::core
