// The start of a chat's shared browser: one start at a time per service,
// the settings read, a private profile root, a proxy and a launch behind it,
// then the rechecks of everything that may have changed during the launch.
#include "engine/browser/shared_browser.h"

#include "app-core/core/app_core.h"
#include "app-core/core/readers.h"
#include "browser-controller/launch/browser_executable.h"
#include "browser-controller/launch/browser_shutdown.h"
#include "browser-controller/launch/launch_browser.h"
#include "browser-controller/launch/profile_root.h"
#include "browser/policy/url_policy.h"
#include "browser/proxy/local_proxy.h"
#include "common/async/offload.h"
#include "common/async/oneshot.h"
#include "common/async/race.h"
#include "common/async/strand.h"
#include "common/errors/internal_failure.h"
#include "common/text/ids.h"
#include "engine/browser/browser_unit.h"
#include "engine/browser/open_browsers.h"
#include "services/lock/app_lock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <expected>
#include <utility>

namespace brackmoor::engine::browser_unit {
namespace {

namespace async = common::async;
using LaunchOutcome = std::expected<browser::BrowserController, browser::BrowserControllerError>;
using SessionResult = Result<std::shared_ptr<SharedBrowserSession>>;

/// The prefix of the ids under which the sessions' browsers are kept open.
constexpr std::string_view kSessionBrowserIdPrefix = "shared-browser-";

/// `pattern` with its "{}" replaced by `detail`.
std::string start_text(std::string_view pattern, std::string_view detail) {
  std::string text(pattern);
  if (const auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, detail);
  return text;
}

/// What a launch works with, held by the launch itself: a start whose caller
/// goes away leaves its launch running to its end, and the launch must not
/// outlive what it reaches.
struct SessionLaunch {
  std::shared_ptr<BrowserServices> browser;
  async::BlockingPool* blocking_pool = nullptr;
  std::filesystem::path executable;
  std::shared_ptr<browser::ProfileRoot> root;
  async::CancellationToken cancel;
};

/// The launch, its outcome handed over however it ends.
Task<void> run_session_launch(SessionLaunch job, browser::ProxyHandle proxy,
                              async::OneShotSender<LaunchOutcome> sender) {
  const browser::BrowserLaunchServices services{
      .spawner = *job.browser->spawner, .blocking_pool = *job.blocking_pool, .attachment = *job.browser->attachment};
  browser::BrowserLaunchOptions options;
  std::optional<LaunchOutcome> launched;
  try {
    launched.emplace(co_await browser::launch_browser(services, job.executable, *job.root, std::move(proxy),
                                                      job.cancel, std::move(options)));
  } catch (const std::exception& failure) {
    launched.emplace(std::unexpected(browser::BrowserControllerError::startup(failure.what())));
  }
  // The root's handle is given up before the start hears of the outcome.
  job.root.reset();
  sender.send(std::move(*launched));
}

/// Cancels the start token unless the launch's outcome was taken: a start
/// abandoned while its launch runs stops the launch.
class StopLaunchUnlessTaken {
 public:
  explicit StopLaunchUnlessTaken(async::CancellationToken token) : token_(std::move(token)) {}
  StopLaunchUnlessTaken(const StopLaunchUnlessTaken&) = delete;
  StopLaunchUnlessTaken& operator=(const StopLaunchUnlessTaken&) = delete;
  ~StopLaunchUnlessTaken() {
    if (armed_) token_.cancel();
  }
  void taken() { armed_ = false; }

 private:
  async::CancellationToken token_;
  bool armed_ = true;
};

/// The launch raced against the caller's scope, the launch looked at first.
/// A scope cancelled first cancels the start token and the launch is waited
/// for to its end; nothing when the launch's task ended without an outcome.
Task<std::optional<LaunchOutcome>> await_session_launch(async::OneShotReceiver<LaunchOutcome>& receiver,
                                                        const core::CancelHandle& scope,
                                                        const async::CancellationToken& start) {
  auto ready = receiver.wait_ready_quietly();
  auto cancelled = scope.wait_quietly();
  const std::size_t first = co_await async::first_ready(std::move(ready), std::move(cancelled));
  (void)first;
  if (std::optional<LaunchOutcome> done = receiver.try_receive()) co_return done;
  if (core::is_cancelled(scope)) start.cancel();
  std::optional<LaunchOutcome> finished = co_await receiver.receive();
  co_return finished;
}

/// Whether a browser launched for `chat_id` may still become its session:
/// not stopped, not abandoned, the app neither closing nor locked, and the
/// chat still a project chat.
bool session_still_wanted(const BrowserService& service, std::string_view chat_id, const core::CancelHandle& scope,
                          const async::CancellationToken& start) {
  if (start.is_cancelled()) return false;
  if (core::is_cancelled(scope)) return false;
  if (service.closing.load()) return false;
  if (service.parts.privacy_lock && !services::ensure_unlocked(*service.parts.privacy_lock)) return false;
  if (!service.parts.core_cell) return false;
  auto core = service.parts.core_cell->application_core();
  return core && core::chat_project_access(**core, chat_id).has_value();
}

}  // namespace

Task<SessionResult> ensure_browser_session(std::shared_ptr<BrowserService> service, std::string chat_id,
                                           core::CancelHandle scope) {
  if (std::shared_ptr<SharedBrowserSession> found = find_browser_session(*service, chat_id)) co_return found;

  auto gate_wait = service->start_gate.acquire();
  Result<async::Permit> gate = co_await core::run_until_cancelled(scope, std::move(gate_wait));
  if (!gate) co_return std::unexpected(std::move(gate.error()));
  // Another start for the chat may have finished while this one waited.
  if (std::shared_ptr<SharedBrowserSession> found = find_browser_session(*service, chat_id)) co_return found;

  if (Status available = ensure_app_available(*service); !available) {
    co_return std::unexpected(std::move(available.error()));
  }
  // Only starts insert and they run one at a time, so the count holds
  // until this start inserts.
  if (service->sessions.lock()->size() >= kSharedBrowserLimit) {
    co_return std::unexpected(common::new_user_error(kSharedBrowserLimitText));
  }

  Result<BrowserSettings> settings = read_browser_settings(*service);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  auto executable = browser::find_browser_executable(settings->executable);
  if (!executable) co_return std::unexpected(std::move(executable.error()));

  const std::shared_ptr<BrowserServices> unit = service->parts.browser;
  async::BlockingPool* const pool = service->parts.blocking_pool;
  if (!unit || !unit->resolver || !unit->spawner || !unit->attachment || !unit->browsers || !pool) {
    common::fail_internal("a browser service was made without the browser unit's services");
  }
  std::shared_ptr<browser::UrlPolicy> policy = browser::new_browser_policy(unit->resolver);
  for (const std::string& origin : settings->allowed_origins) {
    // Not an exact HTTP(S) origin: the setting has nothing to add.
    (void)policy->allow_configured_origin(origin);
  }

  auto open_root = [path = service->profile_root] { return browser::open_private_profile_root(path, true); };
  std::optional<std::expected<browser::ProfileRoot, browser::BrowserIoError>> opened;
  try {
    opened.emplace(co_await async::offload(*pool, std::move(open_root)));
  } catch (const std::exception&) {
    opened.reset();
  }
  if (!opened) co_return std::unexpected(CoreError::service(kBrowserProfileSetupStoppedText));
  if (!*opened) co_return std::unexpected(CoreError::storage(opened->error().text()));
  auto root = std::make_shared<browser::ProfileRoot>(std::move(**opened));

  // Strands of their own: the proxy's and the browser's tasks must not
  // queue behind the caller's.
  const boost::asio::any_io_executor here = co_await boost::asio::this_coro::executor;
  auto proxy = browser::start_local_proxy(async::fresh_strand(here), policy);
  if (!proxy) co_return std::unexpected(CoreError::service(start_text(kBrowserProxyStartText, proxy.error().text())));

  const async::CancellationToken start = service->root_token.lock()->child();

  auto [sender, receiver] = async::make_oneshot<LaunchOutcome>();
  SessionLaunch job{.browser = unit, .blocking_pool = pool, .executable = std::move(*executable), .root = root,
                    .cancel = start};
  boost::asio::co_spawn(async::fresh_strand(here), run_session_launch(std::move(job), std::move(*proxy), std::move(sender)),
                        boost::asio::detached);
  StopLaunchUnlessTaken stop_unless_taken(start);
  std::optional<LaunchOutcome> launched = co_await await_session_launch(receiver, scope, start);
  stop_unless_taken.taken();
  root.reset();
  if (!launched) {
    const browser::BrowserControllerError ended = browser::BrowserControllerError::startup("the launch task ended");
    co_return std::unexpected(CoreError::service(start_text(kSharedBrowserStartText, ended.text())));
  }
  if (!*launched) {
    co_return std::unexpected(CoreError::service(start_text(kSharedBrowserStartText, launched->error().text())));
  }
  browser::BrowserController controller = std::move(**launched);
  launched.reset();

  if (!session_still_wanted(*service, chat_id, scope, start)) {
    const browser::ShutdownResult closed = co_await browser::close_browser_session(std::move(controller));
    (void)closed;  // the start fails the same either way
    co_return std::unexpected(CoreError::cancelled(kStoppedWhileStartingText));
  }

  // Among the unit's open browsers too, so the unit's shutdown closes it
  // whatever becomes of the session.
  std::string open_id = std::string(kSessionBrowserIdPrefix) + common::text::new_uuid_v4();
  unit->browsers->add(open_id, std::move(controller));
  std::shared_ptr<OpenBrowser> open = unit->browsers->find(open_id);
  // Taken out at once: the unit is closing it.
  if (!open) co_return std::unexpected(CoreError::cancelled(kStoppedWhileStartingText));

  auto session = std::make_shared<SharedBrowserSession>();
  session->chat_id = chat_id;
  session->policy = std::move(policy);
  session->browser = std::move(open);
  session->open_id = std::move(open_id);
  service->sessions.lock()->insert_or_assign(chat_id, session);
  emit_shared_browser_state(*service, *session);
  co_return session;
}

}  // namespace brackmoor::engine::browser_unit
