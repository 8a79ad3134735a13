// The shared browser's services over a real core with project chats, a
// desktop link whose outgoing queue the test holds, an app lock the test
// engages, and browsers started as the product starts them: the fake
// browser (tests/fakes/fake_browser.py) or Debian's Chromium through
// tests/browser/chromium-test.sh, each run recorded with its process id and
// arguments.
#pragma once

#include "app-core/core/tests/support/core_test.h"
#include "app-core/core/tool_provider.h"
#include "browser-controller/launch/page_attachment.h"
#include "browser-controller/pages/tests/origin_server.h"
#include "common/async/bounded_queue.h"
#include "common/os/files.h"
#include "common/os/tests/temp_dir.h"
#include "engine/browser/browser_unit.h"
#include "engine/browser/shared_browser.h"
#include "services/lock/app_lock.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::engine::browser_unit::testing {

namespace fs = std::filesystem;
namespace bj = boost::json;
using SessionResult = Result<std::shared_ptr<SharedBrowserSession>>;

/// A desktop link over an outgoing queue the test holds in place of the writer.
class HeldDesktop {
 public:
  HeldDesktop();

  /// The "value" of every queued "event" line to window "main" on
  /// "brackmoor:event" whose "type" is "shared-browser", in order; every
  /// queued line is taken.
  std::vector<bj::object> take_browser_events();
  /// Every queued "event" line whole ("window", "channel", "value"), in
  /// order; every queued line is taken.
  std::vector<bj::object> take_events();

  DesktopLinkPtr link;

 private:
  /// Every queued line as its JSON object, in order; a line that is not one
  /// fails the test and is skipped.
  std::vector<bj::object> take_messages();

  std::optional<common::async::QueueReceiver<OutgoingFrame>> frames_;
};

/// The product's page automation, which also runs a test's step as the
/// launch's last step begins (the target watch), once per step given.
class LaunchEndHook final : public browser::PageAttachment {
 public:
  LaunchEndHook();

  /// Runs `step` at the end of the next launch.
  void at_next_launch_end(std::function<void()> step);

  common::async::Task<std::expected<void, browser::BrowserControllerError>> subscribe_page_events(
      browser::DevToolsSession page, std::shared_ptr<browser::EntryStore> console_store,
      browser::BackgroundTasks& tasks, common::async::CancellationToken cancel) override;
  std::vector<browser::TaskHandle> start_interception(const boost::asio::any_io_executor& executor,
                                                      browser::EventStream auth_required,
                                                      browser::DevToolsSession page, std::string user,
                                                      std::string password,
                                                      common::async::CancellationToken tasks_token) override;
  std::optional<browser::TaskHandle> start_paused_requests(const boost::asio::any_io_executor& executor,
                                                           browser::EventStream request_paused,
                                                           browser::DevToolsSession page,
                                                           common::async::CancellationToken tasks_token,
                                                           std::shared_ptr<browser::EntryStore> request_log) override;
  std::optional<browser::TaskHandle> watch_targets(const boost::asio::any_io_executor& executor,
                                                   browser::TargetEventStreams events,
                                                   std::shared_ptr<browser::SharedBrowser> browser,
                                                   std::shared_ptr<browser::KnownTargets> known_targets,
                                                   common::async::CancellationToken watch_token) override;

 private:
  std::unique_ptr<browser::PageAttachment> product_;
  std::mutex mutex_;
  std::function<void()> step_;
};

/// One browser process the product started, as the recording script saw it.
struct BrowserRun {
  pid_t pid = -1;
  std::vector<std::string> args;
  /// From "--proxy-server=http://127.0.0.1:<port>".
  std::uint16_t proxy_port = 0;
  /// From "--user-data-dir=".
  fs::path profile;
};

/// The events a tool call handed its turn, in order.
class RecordingToolEvents final : public core::ToolEventEmitter {
 public:
  void emit_event(bj::value event) override { events.push_back(std::move(event)); }
  std::vector<bj::value> events;
};

/// Approvals answered by `answer` (declined without one), which sees each
/// request and the call's scope; every request is kept.
class ScriptedToolApprovals final : public core::ApprovalRequester {
 public:
  Task<bool> request_approval(bj::object request, core::CancelHandle cancel) override {
    requests.push_back(request);
    co_return answer ? answer(request, cancel) : false;
  }
  std::function<bool(const bj::object&, const core::CancelHandle&)> answer;
  std::vector<bj::object> requests;
};

/// `expression`'s value in the session's selected page, or why there is
/// none. The browser's use permit and page-state lock are taken as the
/// session's own calls take them, the lock only to find the page, so it may
/// run beside them.
Task<std::expected<bj::value, std::string>> evaluate_in_page(std::shared_ptr<SharedBrowserSession> session,
                                                             std::string expression);

/// A tool call's context for `chat` of project "p1" ("Site", at
/// "/srv/site") at `access`, with a new cancel scope and neither events nor
/// approvals.
inline core::ToolCallContext browser_tool_context(std::string chat, std::string access, bool internal = false) {
  core::ToolCallContext call;
  call.scope.chat_id = std::move(chat);
  call.scope.project_id = "p1";
  call.scope.project_name = "Site";
  call.scope.project_path = "/srv/site";
  call.scope.access = std::move(access);
  call.scope.internal_chat = internal;
  call.cancel = core::new_cancel_scope();
  return call;
}

/// Thirteen project chats "c1" to "c13" of project "p1" (at "/srv/site",
/// "workspace" access) and the internal agent chat "agent".
bj::value browser_workspace();

class SharedBrowserTest : public core::testing::CoreTest {
 protected:
  SharedBrowserTest();
  /// Shuts every service made down, then closes what the unit would.
  ~SharedBrowserTest() override;

  /// A service of the unit's parts (the test's own blocking pool when given).
  std::shared_ptr<BrowserService> make_service(bool inspector = false,
                                               common::async::BlockingPool* pool = nullptr);

  /// Replaces the workspace's "browser" setting.
  void set_browser_setting(bj::value setting);
  /// Points the setting's "executable" at `executable`.
  void use_browser(const fs::path& executable);
  /// Removes the chat from the workspace.
  void delete_chat(const std::string& chat_id);
  /// What the engine gives the browser unit's opening: this test's data
  /// folder, pool, desktop, app lock and core, over `registry`.
  UnitContext unit_context(core::ServiceRegistry& registry);
  /// Makes `chat` the workspace's active chat.
  void make_active(const std::string& chat);
  /// A session of `service` for `chat` over a browser that is closed already.
  static std::shared_ptr<SharedBrowserSession> closed_session(BrowserService& service, const std::string& chat);

  void lock_app();
  void unlock_app();

  /// An executable that records its run and becomes the fake browser with
  /// `fake_args` (and the launch's own arguments after them).
  fs::path fake_browser(const std::vector<std::string>& fake_args = {});
  /// An executable that records its run and becomes Debian's Chromium as
  /// the tests start it.
  fs::path chromium_browser();
  /// For a test over Debian's Chromium: the machine's Chromium lock taken
  /// (held until the services made here are shut down), `origin` started
  /// over the test pages and the setting's executable chromium_browser()
  /// with that origin allowed. False, and nothing done, without Chromium.
  bool use_chromium_origin();
  /// Whether the fakes have read a command `method`.
  bool fake_got(const std::string& method) const;
  /// The runs recorded so far, in the order they started.
  std::vector<BrowserRun> runs() const;
  /// True once the run's process group, profile folder and proxy are gone
  /// (waiting up to the test's bound).
  bool nothing_left(const BrowserRun& run) const;

  /// The start, on a strand of its own.
  std::future<SessionResult> start(const std::shared_ptr<BrowserService>& service, std::string chat_id,
                                   core::CancelHandle scope = core::new_cancel_scope());
  /// The start's answer, waiting at most the test's bound.
  static SessionResult finish(std::future<SessionResult>& started);
  /// "session", or the failure's display text.
  static std::string text_of(const SessionResult& result);

  common::os::testing::TempDir temp;
  fs::path data_dir = temp / "data";
  fs::path profile_root = data_dir / "browser-sessions";
  std::shared_ptr<core::CoreHandleCell> cell = std::make_shared<core::CoreHandleCell>();
  std::shared_ptr<services::PrivacyLock> privacy_lock;
  HeldDesktop desktop;
  std::shared_ptr<LaunchEndHook> hook = std::make_shared<LaunchEndHook>();
  std::shared_ptr<BrowserServices> browser_services;
  std::shared_ptr<core::AppCore> core;
  /// The test pages' origin, once use_chromium_origin started it.
  std::unique_ptr<browser::testing::OriginServer> origin;

 private:
  common::os::UniqueFd chromium_lock_;
  std::vector<std::shared_ptr<BrowserService>> made_;
  fs::path runs_dir_ = temp / "runs";
  fs::path fake_log_ = temp / "fake.log";
  int scripts_ = 0;
};

}  // namespace brackmoor::engine::browser_unit::testing
