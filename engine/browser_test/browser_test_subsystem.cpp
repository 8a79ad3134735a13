#include "engine/browser_test/browser_test_subsystem.h"

#include "app-core/core/app_core.h"
#include "app-core/core/approvals.h"
#include "browser/policy/authorize_browser_url.h"
#include "browser/policy/url_policy.h"
#include "common/async/guarded.h"
#include "common/async/offload.h"
#include "common/async/strand.h"
#include "common/text/ids.h"
#include "engine/browser/open_proxies.h"
#include "services/lock/app_lock.h"

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace brackmoor::engine {
namespace {

using common::CoreError;
namespace bj = boost::json;

constexpr std::string_view kAuthorizeMethod = "test:browser-authorize";
constexpr std::string_view kProxyOpenMethod = "test:browser-proxy-open";
constexpr std::string_view kProxyCloseMethod = "test:browser-proxy-close";
constexpr std::string_view kSweepMethod = "test:browser-sweep";
constexpr const char* kBadOriginsText = "allowedOrigins must be a list of origins.";

/// The sessions the test methods opened, and whether the app is closing.
struct BrowserTestState {
  BrowserTestParts parts;
  /// Session id to its policy; its proxy is in the browser unit's
  /// `OpenProxies` under the same id.
  common::async::Guarded<std::map<std::string, std::shared_ptr<browser::UrlPolicy>, std::less<>>> sessions;
  std::atomic<bool> closing{false};
};

std::optional<std::string> text_of(const bj::object& args, std::string_view key) {
  const bj::value* value = args.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->get_string());
}

/// The named session's policy, or a fresh one over the shared resolver.
Result<std::shared_ptr<browser::UrlPolicy>> session_policy(BrowserTestState& state, const bj::object& args) {
  const auto session = text_of(args, "session");
  if (!session) return browser::new_browser_policy(state.parts.browser->resolver);
  auto sessions = state.sessions.lock();
  const auto found = sessions->find(*session);
  if (found == sessions->end()) return std::unexpected(CoreError::invalid(kUnknownBrowserTestSessionText));
  return found->second;
}

/// The chat's side of the authorization: its access and the question the
/// core puts to the user for it.
browser::AuthorizeCaller chat_caller(const BrowserTestState& state, const core::HostActionContext& context) {
  browser::AuthorizeCaller caller;
  caller.chat_id = *context.chat_id;
  caller.path = context.project ? context.project->root : std::string();
  caller.access = context.access.value_or(std::string());
  caller.cancel = context.scope;
  caller.request_approval = [cell = state.parts.core_cell](browser::PreviewApproval question,
                                                           common::async::CancellationToken scope) -> Task<bool> {
    auto core = cell->application_core();
    if (!core) co_return false;
    bj::object request{
        {"chatId", question.chat_id}, {"title", question.title}, {"detail", question.detail}, {"path", question.path}};
    co_return co_await core::request_approval(std::move(*core), std::move(request), std::move(scope));
  };
  return caller;
}

browser::AppGates app_gates(const std::shared_ptr<BrowserTestState>& state) {
  return {.closing = [state] { return state->closing.load(); },
          .lock_refusal = [state]() -> std::optional<std::string> {
            if (!state->parts.app_locked || !state->parts.app_locked()) return std::nullopt;
            return std::string(services::kAppLockedText);
          }};
}

Task<Result<core::HostActionOutcome>> authorize(std::shared_ptr<BrowserTestState> state, bj::object args,
                                                core::HostActionContext context) {
  auto policy = session_policy(*state, args);
  if (!policy) co_return std::unexpected(std::move(policy.error()));
  std::optional<browser::AuthorizeCaller> caller;
  if (context.chat_id) caller = chat_caller(*state, context);
  auto authorized = co_await browser::authorize_browser_url(std::move(*policy), text_of(args, "url").value_or(""),
                                                            std::move(caller), app_gates(state));
  if (!authorized) co_return std::unexpected(std::move(authorized.error()));
  co_return core::HostActionOutcome{};
}

/// A policy with the configured origins, and its proxy, under a new id.
Task<Result<core::HostActionOutcome>> open_proxy(std::shared_ptr<BrowserTestState> state, bj::object args) {
  auto policy = browser::new_browser_policy(state->parts.browser->resolver);
  if (const bj::value* origins = args.if_contains("allowedOrigins"); origins != nullptr) {
    if (!origins->is_array()) co_return std::unexpected(CoreError::invalid(kBadOriginsText));
    for (const bj::value& origin : origins->get_array()) {
      if (!origin.is_string()) co_return std::unexpected(CoreError::invalid(kBadOriginsText));
      auto allowed = policy->allow_configured_origin(std::string_view(origin.get_string()));
      if (!allowed)
        co_return std::unexpected(CoreError::invalid(std::string(browser::fmt_url_policy_error(allowed.error()))));
    }
  }
  // A strand of its own: the proxy's tasks must not queue behind the request's.
  const auto executor = common::async::fresh_strand(co_await boost::asio::this_coro::executor);
  auto started = browser::start_local_proxy(executor, policy);
  if (!started) co_return std::unexpected(CoreError::service(started.error().text()));
  std::string id = common::text::new_uuid_v4();
  bj::object answer{{"session", id},
                    {"port", started->port()},
                    {"username", started->credentials().username},
                    {"password", started->credentials().password}};
  state->sessions.lock()->insert_or_assign(id, std::move(policy));
  state->parts.browser->proxies->add(std::move(id), std::move(*started));
  core::HostActionOutcome outcome;
  outcome.value = std::move(answer);
  co_return outcome;
}

/// Ends the session: its proxy closed within 5 s, its policy dropped.
Task<Result<core::HostActionOutcome>> close_proxy(std::shared_ptr<BrowserTestState> state, bj::object args) {
  const auto session = text_of(args, "session").value_or("");
  const bool known = state->sessions.lock()->erase(session) > 0;
  auto handle = state->parts.browser->proxies->take(session);
  if (!known || !handle) co_return std::unexpected(CoreError::invalid(kUnknownBrowserTestSessionText));
  const bool closed = co_await close_proxy_within(std::move(*handle));
  if (!closed) {
    co_return std::unexpected(CoreError::service("The browser proxy did not close in time."));
  }
  co_return core::HostActionOutcome{};
}

/// The start-up sweep of both profile roots, on the blocking pool.
Task<Result<core::HostActionOutcome>> sweep(std::shared_ptr<BrowserTestState> state) {
  // Held by name: g++ 12 destroys a temporary in an awaited call twice.
  auto work = [data_dir = state->parts.data_dir] { sweep_browser_profile_roots(data_dir); };
  co_await common::async::offload(*state->parts.blocking_pool, std::move(work));
  co_return core::HostActionOutcome{};
}

core::HostMethodRow method_row(std::string_view name, core::HostMethodHandler handler) {
  core::HostMethodRow row;
  row.name = name;
  row.handler = std::move(handler);
  return row;
}

}  // namespace

core::Subsystem browser_test_subsystem(BrowserTestParts parts) {
  auto state = std::make_shared<BrowserTestState>();
  state->parts = std::move(parts);
  core::Subsystem unit;
  unit.host_methods.push_back(method_row(kAuthorizeMethod, [state](bj::object args, core::HostActionContext context) {
    return authorize(state, std::move(args), std::move(context));
  }));
  unit.host_methods.push_back(method_row(kProxyOpenMethod, [state](bj::object args, core::HostActionContext) {
    return open_proxy(state, std::move(args));
  }));
  unit.host_methods.push_back(method_row(kProxyCloseMethod, [state](bj::object args, core::HostActionContext) {
    return close_proxy(state, std::move(args));
  }));
  unit.host_methods.push_back(method_row(kSweepMethod, [state](bj::object, core::HostActionContext) {
    return sweep(state);
  }));
  unit.hooks.shutdown = [state]() -> Task<void> {
    state->closing = true;
    co_return;
  };
  return unit;
}

Task<Result<core::Subsystem>> open_browser_test_unit(const UnitContext& context) {
  auto browser = context.need<BrowserServices>();
  if (!browser) co_return std::unexpected(std::move(browser.error()));
  co_return browser_test_subsystem(
      {.browser = std::move(*browser),
       .core_cell = context.core_cell,
       .app_locked = context.app_lock_probe(),
       .data_dir = context.data_dir,
       .blocking_pool = context.blocking_pool});
}

}  // namespace brackmoor::engine
