#include "engine/browser_test/browser_test_subsystem.h"

#include "app-core/core/app_core.h"
#include "app-core/core/approvals.h"
#include "app-core/core/readers.h"
#include "browser-controller/launch/browser_executable.h"
#include "browser-controller/launch/browser_shutdown.h"
#include "browser-controller/launch/launch_browser.h"
#include "browser-controller/launch/owned_browser.h"
#include "browser-controller/launch/profile_root.h"
#include "browser/policy/authorize_browser_url.h"
#include "browser/policy/url_policy.h"
#include "common/async/guarded.h"
#include "common/async/notifier.h"
#include "common/async/offload.h"
#include "common/async/oneshot.h"
#include "common/async/strand.h"
#include "common/text/ids.h"
#include "engine/browser/open_browsers.h"
#include "engine/browser/open_proxies.h"
#include "engine/browser_test/browser_page_method.h"
#include "services/lock/app_lock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <atomic>
#include <chrono>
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
constexpr std::string_view kLaunchMethod = "test:browser-launch";
constexpr std::string_view kDevToolsMethod = "test:browser-devtools";
constexpr std::string_view kCloseMethod = "test:browser-close";
constexpr std::string_view kPageMethod = "test:browser-page";
constexpr const char* kBadOriginsText = "allowedOrigins must be a list of origins.";
constexpr const char* kBadRootText = "root must be \"browser-sessions\" or \"browser-inspector-sessions\".";
constexpr const char* kBadExecutableText = "executable must be a text.";
constexpr const char* kBadCandidatesText = "candidates must be a list of paths.";
constexpr const char* kBadDeadlineText = "deadlineMs must be a whole number of milliseconds above 0.";
constexpr const char* kBadMethodText = "method must name a DevTools command.";
constexpr const char* kBadParamsText = "params must be an object.";
/// The longest start-up deadline a test may ask for: the product's own.
constexpr std::int64_t kLongestDeadlineMs = 30'000;

/// The sessions the test methods opened, and whether the app is closing.
struct BrowserTestState {
  BrowserTestParts parts;
  /// Session id to its policy; its proxy is in the browser unit's
  /// `OpenProxies` under the same id.
  common::async::Guarded<std::map<std::string, std::shared_ptr<browser::UrlPolicy>, std::less<>>> sessions;
  std::atomic<bool> closing{false};
  /// Every launch's token: cancelled when the app closes.
  common::async::CancellationToken launches;
  /// Launches and closes under way, and the wake when the last one ends.
  std::atomic<int> busy{0};
  common::async::Notifier idle;
  /// The screencasts "test:browser-page" runs.
  std::shared_ptr<BrowserPageScreencasts> screencasts = new_browser_page_screencasts();
};

/// Counts one launch or close while it runs.
class Busy {
 public:
  explicit Busy(BrowserTestState& state) : state_(state) { ++state_.busy; }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  ~Busy() {
    if (--state_.busy == 0) state_.idle.notify_all();
  }

 private:
  BrowserTestState& state_;
};

/// Waits until no launch or close is under way.
Task<void> until_idle(BrowserTestState& state) {
  for (;;) {
    const auto seen = state.idle.generation();
    if (state.busy.load() == 0) co_return;
    co_await state.idle.wait_since(seen);
  }
}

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

/// A fresh policy with the origins of "allowedOrigins" configured.
Result<std::shared_ptr<browser::UrlPolicy>> configured_policy(const BrowserTestState& state, const bj::object& args) {
  auto policy = browser::new_browser_policy(state.parts.browser->resolver);
  if (const bj::value* origins = args.if_contains("allowedOrigins"); origins != nullptr) {
    if (!origins->is_array()) return std::unexpected(CoreError::invalid(kBadOriginsText));
    for (const bj::value& origin : origins->get_array()) {
      if (!origin.is_string()) return std::unexpected(CoreError::invalid(kBadOriginsText));
      auto allowed = policy->allow_configured_origin(std::string_view(origin.get_string()));
      if (!allowed) return std::unexpected(CoreError::invalid(std::string(browser::fmt_url_policy_error(allowed.error()))));
    }
  }
  return policy;
}

/// A policy with the configured origins, and its proxy, under a new id.
Task<Result<core::HostActionOutcome>> open_proxy(std::shared_ptr<BrowserTestState> state, bj::object args) {
  auto configured = configured_policy(*state, args);
  if (!configured) co_return std::unexpected(std::move(configured.error()));
  std::shared_ptr<browser::UrlPolicy> policy = std::move(*configured);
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

/// What "test:browser-launch" was asked, checked.
struct LaunchRequest {
  std::string root;
  std::optional<std::string> executable;
  std::optional<std::vector<std::string>> candidates;
  std::chrono::milliseconds deadline{browser::kBrowserStartupDeadline};
};

Result<LaunchRequest> launch_request(const bj::object& args) {
  LaunchRequest request;
  request.root = text_of(args, "root").value_or("");
  if (request.root != browser::kBrowserSessionsRoot && request.root != browser::kInspectorSessionsRoot) {
    return std::unexpected(CoreError::invalid(kBadRootText));
  }
  if (const bj::value* executable = args.if_contains("executable"); executable != nullptr) {
    if (!executable->is_string()) return std::unexpected(CoreError::invalid(kBadExecutableText));
    request.executable = std::string(executable->get_string());
  }
  if (const bj::value* candidates = args.if_contains("candidates"); candidates != nullptr) {
    if (!candidates->is_array()) return std::unexpected(CoreError::invalid(kBadCandidatesText));
    std::vector<std::string> paths;
    for (const bj::value& candidate : candidates->get_array()) {
      if (!candidate.is_string()) return std::unexpected(CoreError::invalid(kBadCandidatesText));
      paths.emplace_back(candidate.get_string());
    }
    request.candidates = std::move(paths);
  }
  if (const bj::value* deadline = args.if_contains("deadlineMs"); deadline != nullptr) {
    if (!deadline->is_int64() || deadline->get_int64() <= 0 || deadline->get_int64() > kLongestDeadlineMs) {
      return std::unexpected(CoreError::invalid(kBadDeadlineText));
    }
    request.deadline = std::chrono::milliseconds(deadline->get_int64());
  }
  return request;
}

/// The stored "browser.executable" setting; empty when it is absent or not a text.
std::string stored_executable(const BrowserTestState& state) {
  auto core = state.parts.core_cell ? state.parts.core_cell->application_core()
                                    : Result<std::shared_ptr<core::AppCore>>(std::unexpected(CoreError::service("")));
  if (!core) return {};
  const std::optional<bj::value> setting = core::setting_copy(**core, "browser");
  const bj::object* browser = setting ? setting->if_object() : nullptr;
  const bj::value* executable = browser ? browser->if_contains("executable") : nullptr;
  return executable && executable->is_string() ? std::string(executable->get_string()) : std::string();
}

using LaunchResult = std::expected<browser::BrowserController, browser::BrowserControllerError>;

/// A launch's result in a form an awaited spawn can carry.
Task<std::optional<LaunchResult>> kept_launch(Task<LaunchResult> launch) { co_return co_await std::move(launch); }

/// The launch on a strand of its own: the browser's connection and stderr
/// tasks must not queue behind the request's.
Task<LaunchResult> launch_apart(browser::BrowserLaunchServices services, std::filesystem::path executable,
                                const browser::ProfileRoot& root, browser::ProxyHandle proxy,
                                common::async::CancellationToken cancel, browser::BrowserLaunchOptions options) {
  const auto executor = common::async::fresh_strand(co_await boost::asio::this_coro::executor);
  auto launch = kept_launch(browser::launch_browser(services, std::move(executable), root, std::move(proxy),
                                                    std::move(cancel), std::move(options)));
  std::optional<LaunchResult> launched =
      co_await boost::asio::co_spawn(executor, std::move(launch), boost::asio::use_awaitable);
  co_return std::move(*launched);
}

/// Finds the executable, opens the root, starts a proxy and launches a
/// browser behind it under a new id.
Task<Result<core::HostActionOutcome>> launch(std::shared_ptr<BrowserTestState> state, bj::object args) {
  const Busy busy(*state);
  auto request = launch_request(args);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto configured = configured_policy(*state, args);
  if (!configured) co_return std::unexpected(std::move(configured.error()));
  const BrowserServices& services = *state->parts.browser;
  if (state->closing || state->launches.is_cancelled()) {
    co_return std::unexpected(CoreError::service(browser::BrowserControllerError::cancelled().text()));
  }

  const std::string setting = request->executable ? *request->executable : stored_executable(*state);
  std::vector<std::string_view> candidates(browser::kLinuxBrowserCandidates.begin(),
                                           browser::kLinuxBrowserCandidates.end());
  if (request->candidates) candidates.assign(request->candidates->begin(), request->candidates->end());
  auto executable = browser::find_browser_executable(setting, candidates);
  if (!executable) co_return std::unexpected(std::move(executable.error()));

  auto open_root = [path = state->parts.data_dir / request->root] {
    return browser::open_private_profile_root(path, true);
  };
  auto root = co_await common::async::offload(*state->parts.blocking_pool, std::move(open_root));
  if (!root) {
    co_return std::unexpected(
        CoreError::service(browser::BrowserControllerError::executable_start(std::move(root.error())).text()));
  }

  const auto proxy_executor = common::async::fresh_strand(co_await boost::asio::this_coro::executor);
  auto proxy = browser::start_local_proxy(proxy_executor, std::move(*configured));
  if (!proxy) co_return std::unexpected(CoreError::service(proxy.error().text()));
  const std::uint16_t proxy_port = proxy->port();

  browser::BrowserLaunchOptions options;
  options.startup_deadline = request->deadline;
  browser::BrowserLaunchServices launch_services{
      .spawner = *services.spawner, .blocking_pool = *state->parts.blocking_pool, .attachment = *services.attachment};
  auto launched = co_await launch_apart(launch_services, std::move(*executable), *root, std::move(*proxy),
                                        state->launches, std::move(options));
  if (!launched) co_return std::unexpected(CoreError::service(launched.error().text()));
  if (state->launches.is_cancelled()) {
    // The app began closing while it started: it goes at once.
    auto closed = co_await browser::close_browser_session(std::move(*launched));
    (void)closed;
    co_return std::unexpected(CoreError::service(browser::BrowserControllerError::cancelled().text()));
  }

  std::string id = common::text::new_uuid_v4();
  const browser::OwnedBrowser& owned = *launched->owned;
  bj::object answer{{"session", id},
                    {"pid", owned.child ? owned.child->id() : 0},
                    {"profile", owned.profile_folder ? owned.profile_folder->path().string() : std::string()},
                    {"proxyPort", proxy_port}};
  services.browsers->add(std::move(id), std::move(*launched));
  core::HostActionOutcome outcome;
  outcome.value = std::move(answer);
  co_return outcome;
}

/// One raw DevTools command on the named browser's connection, under its lock.
Task<Result<core::HostActionOutcome>> devtools(std::shared_ptr<BrowserTestState> state, bj::object args) {
  const std::string method = text_of(args, "method").value_or("");
  if (method.empty()) co_return std::unexpected(CoreError::invalid(kBadMethodText));
  bj::object params;
  if (const bj::value* given = args.if_contains("params"); given != nullptr) {
    if (!given->is_object()) co_return std::unexpected(CoreError::invalid(kBadParamsText));
    params = given->get_object();
  }
  const std::shared_ptr<OpenBrowser> open = state->parts.browser->browsers->find(text_of(args, "session").value_or(""));
  if (!open) co_return std::unexpected(CoreError::invalid(kUnknownBrowserTestSessionText));
  auto use = co_await open->use.acquire();
  const std::shared_ptr<browser::SharedBrowser> browser =
      open->controller.owned ? open->controller.owned->browser : nullptr;
  if (!browser) co_return std::unexpected(CoreError::service(browser::BrowserControllerError::operation("browser is closed").text()));
  auto permit = co_await browser->lock.acquire();
  browser::DevToolsResult result = co_await browser->client.command(method, std::move(params));
  if (!result) co_return std::unexpected(CoreError::service(result.error().text()));
  core::HostActionOutcome outcome;
  outcome.value = std::move(*result);
  co_return outcome;
}

/// The close in a task of its own, counted until it ends: a request that
/// ends first leaves it running, and the unit's shutdown waits for it.
Task<void> close_counted(std::shared_ptr<BrowserTestState> state, std::string session,
                         std::shared_ptr<OpenBrowser> open, [[maybe_unused]] std::shared_ptr<Busy> busy,
                         common::async::OneShotSender<browser::ShutdownResult> sender) {
  co_await end_browser_page_screencast(*state->screencasts, session);
  browser::ShutdownResult closed;
  try {
    closed = co_await close_open_browser(std::move(open));
  } catch (const std::exception& failure) {
    closed = std::unexpected(browser::BrowserControllerError::cleanup(failure.what()));
  }
  // A screencast started while the browser closed goes too.
  co_await end_browser_page_screencast(*state->screencasts, std::move(session));
  sender.send(std::move(closed));
}

/// The named browser's whole shutdown.
Task<Result<core::HostActionOutcome>> close_browser(std::shared_ptr<BrowserTestState> state, bj::object args) {
  auto busy = std::make_shared<Busy>(*state);
  // Once the app closes, the browser unit's shutdown closes what is left.
  if (state->closing) co_return std::unexpected(CoreError::service(core::kAppClosingText));
  std::string session = text_of(args, "session").value_or("");
  std::shared_ptr<OpenBrowser> open = state->parts.browser->browsers->take(session);
  if (!open) co_return std::unexpected(CoreError::invalid(kUnknownBrowserTestSessionText));
  auto [sender, receiver] = common::async::make_oneshot<browser::ShutdownResult>();
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::co_spawn(executor,
                        close_counted(state, std::move(session), std::move(open), std::move(busy), std::move(sender)),
                        boost::asio::detached);
  std::optional<browser::ShutdownResult> closed = co_await receiver.receive();
  if (!closed) co_return std::unexpected(CoreError::service(core::kAppClosingText));
  if (!*closed) co_return std::unexpected(CoreError::service(closed->error().text()));
  core::HostActionOutcome outcome;
  outcome.value = bj::object();
  co_return outcome;
}

/// One page operation of the named browser.
Task<Result<core::HostActionOutcome>> page_op(std::shared_ptr<BrowserTestState> state, bj::object args) {
  std::shared_ptr<OpenBrowser> open = state->parts.browser->browsers->find(text_of(args, "session").value_or(""));
  if (!open) co_return std::unexpected(CoreError::invalid(kUnknownBrowserTestSessionText));
  co_return co_await run_browser_page_op(std::move(open), state->screencasts, std::move(args));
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
  unit.host_methods.push_back(method_row(kLaunchMethod, [state](bj::object args, core::HostActionContext) {
    return launch(state, std::move(args));
  }));
  unit.host_methods.push_back(method_row(kDevToolsMethod, [state](bj::object args, core::HostActionContext) {
    return devtools(state, std::move(args));
  }));
  unit.host_methods.push_back(method_row(kCloseMethod, [state](bj::object args, core::HostActionContext) {
    return close_browser(state, std::move(args));
  }));
  unit.host_methods.push_back(method_row(kPageMethod, [state](bj::object args, core::HostActionContext) {
    return page_op(state, std::move(args));
  }));
  // Launches under way are cancelled and, with the closes, awaited: the
  // browser unit's shutdown, after this one, closes every browser left.
  unit.hooks.shutdown = [state]() -> Task<void> {
    state->closing = true;
    state->launches.cancel();
    co_await until_idle(*state);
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
