/*
 * Starts a browser and hands back a controller with one page ready. The profile folder and the
 * process are made first and gathered with the proxy in one OwnedBrowser; start_up then connects
 * over the two extra pipes, opens its own page, closes the others and turns on interception. Its
 * DevTools steps run under a shared deadline and give way when the browser exits. A failure before
 * the OwnedBrowser exists is undone by hand, a later one goes through fail_startup_after_cleanup.
 * Event streams are subscribed before the commands that set their events off.
 */
#include "browser-controller/launch/launch_browser.h"

#include "browser-controller/devtools/setup_params.h"
#include "browser-controller/launch/browser_shutdown.h"
#include "browser-controller/launch/browser_spawner.h"
#include "browser-controller/launch/exit_status_text.h"
#include "browser-controller/launch/page_attachment.h"
#include "browser-controller/launch/profile_root.h"
#include "browser-controller/launch/startup_deadline.h"
#include "browser/proxy/local_proxy.h"
#include "common/async/offload.h"
#include "common/async/timeouts.h"
#include "common/os/files.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <utility>

namespace brackmoor::browser {

namespace asio = boost::asio;
namespace async = common::async;
using async::Task;
using common::os::Child;
using Error = BrowserControllerError;
// What a start-up step yields: its value, or an error already worded for the launch's caller.
template <class T>
using Step = std::expected<T, Error>;

namespace {

/// The bytes of standard error read at a time and thrown away.
constexpr std::size_t kStderrDrainBytes = 4'096;
/// How long a browser whose pipe ended is given for its exit to show: the
/// kernel closes a dying process's descriptors before it reports the exit.
constexpr std::chrono::milliseconds kExitAfterPipeEnd{500};

/// The first page's address.
constexpr const char* kFirstPageUrl = "about:blank";

/// What the steps of one start-up share.
struct Startup {
  // Borrowed from launch_browser, which does not move or drop the object until start_up has
  // returned.
  OwnedBrowser& owned;
  async::CancellationToken cancel;
  // Also caps the wait for a late exit status in startup_failure.
  StartupDeadline deadline;
  /// Whether the browser answered a command yet: before that, the pipe's
  /// end is the browser closing its start-up output.
  bool answered = false;
};

// Drops the result of the close, because its callers already have an error to return.
Task<void> close_quietly(ProxyHandle& proxy) { (void)co_await close_local_proxy(proxy); }

// Turns a system_error from the bounded wait into an empty result, so startup_failure can go on to
// its other wordings instead of throwing.
Task<std::optional<common::os::ExitStatus>> exit_within(Child& child, std::chrono::steady_clock::duration limit) {
  try {
    co_return co_await async::with_timeout(child.wait(), limit);
  } catch (const boost::system::system_error&) {
    co_return std::nullopt;
  }
}

/// Completes when the browser's leader exits; false when the wait was abandoned.
Task<bool> leader_exited(Child& child) {
  try {
    (void)co_await child.wait();
    co_return true;
  } catch (const boost::system::system_error&) {
    co_return false;
  }
}

/// `step`, unless the browser exits first: a descendant may hold its pipe
/// open after it went, so the pipe's end alone would not show the exit.
template <class T>
Task<Step<T>> unless_exited(Startup& startup, Task<Step<T>> step) {
  // Needs owned.child to be filled, which launch_browser does before it calls start_up.
  Child& child = *startup.owned.child;
  // Whichever task finishes first decides. An empty result means that the step gave no value and
  // the exit has to be explained below.
  std::optional<Step<T>> result = co_await async::detail::first_or_stop(std::move(step), leader_exited(child));
  if (result) co_return std::move(*result);
  // A connection this side ended on a message it refused lets the browser
  // go (its pipes close): that message is the failure, not the exit, which
  // may be seen before the step hears of the end.
  if (const std::shared_ptr<SharedBrowser>& browser = startup.owned.browser) {
    const std::optional<DevToolsError> ended = browser->client.ended();
    if (ended && (ended->kind == DevToolsError::Kind::TooLarge || ended->kind == DevToolsError::Kind::InvalidMessage)) {
      co_return std::unexpected(Error::startup(ended->text()));
    }
  }
  // Asks without waiting. No status at all reads "exit status unknown", while a status with
  // neither code nor signal reads "unknown exit status".
  const std::optional<common::os::ExitStatus> status = child.try_wait();
  const std::string how = status ? exit_status_text(*status) : std::string("exit status unknown");
  co_return std::unexpected(Error::startup("browser exited during startup (" + how + ")"));
}

/// A DevTools failure during start-up as the launch reports it.
Task<Error> startup_failure(Startup& startup, DevToolsError error) {
  // Only these two kinds can be the trace of a dying process; any other kind keeps the DevTools
  // error's own text.
  const bool pipe_ended = error.kind == DevToolsError::Kind::Closed || error.kind == DevToolsError::Kind::Read;
  if (pipe_ended && startup.owned.child) {
    // The shorter of 500 ms and the time left: with 200 ms to the deadline the wait is 200 ms,
    // with 5 s left it is 500 ms.
    const auto left = std::min<std::chrono::steady_clock::duration>(
        kExitAfterPipeEnd, startup.deadline - std::chrono::steady_clock::now());
    if (auto status = co_await exit_within(*startup.owned.child, left)) {
      co_return Error::startup("browser exited during startup (" + exit_status_text(*status) + ")");
    }
  }
  // Reached when the pipe ended but no exit was seen. Once the browser has answered a command, the
  // general text at the end is used instead.
  if (pipe_ended && !startup.answered) {
    if (error.kind == DevToolsError::Kind::Closed) co_return Error::startup("browser closed startup output");
    co_return Error::startup("could not read browser startup output: " + error.message);
  }
  co_return Error::startup(error.text());
}

/// Reads the browser's standard error and throws it away until its end, a
/// read error or `stop`.
Task<void> drain_stderr(Child::Pipe pipe, async::CancellationToken stop) {
  // The read borrows this buffer and the pipe from the coroutine frame, so no read may outlive
  // this function.
  std::array<char, kStderrDrainBytes> buffer{};
  auto read_some = [&]() -> Task<std::size_t> {
    boost::system::error_code error;
    const std::size_t got =
        co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    // Any error, end of file included, counts as 0 bytes and so ends the loop below.
    co_return error ? 0 : got;
  };
  for (;;) {
    // An empty result means the stop token won. Reading must go on until then, because a full
    // stderr pipe would block the browser on its next write.
    std::optional<std::size_t> got = co_await async::detail::first_or_stop(read_some(), stop.wait_quietly());
    if (!got || *got == 0) co_return;
  }
}

// Holds its own client handle by value, since the task goes on after connect has returned.
Task<void> run_connection(DevToolsClient client) { (void)co_await client.handle(); }

Task<Step<void>> connect(Startup& startup, asio::any_io_executor executor) {
  OwnedBrowser& owned = startup.owned;
  // Both ends leave the child here and move into the client; if either is gone, there is no
  // connection to open.
  std::optional<Child::Pipe> to_browser = owned.child->take_pipe(kDevToolsInputFd);
  std::optional<Child::Pipe> from_browser = owned.child->take_pipe(kDevToolsOutputFd);
  if (!to_browser || !from_browser) co_return std::unexpected(Error::startup("browser closed startup output"));
  DevToolsClient client = DevToolsClient::open(std::move(*to_browser), std::move(*from_browser));
  // Stored before the task starts, so that from here on unless_exited can ask the client how its
  // connection ended.
  owned.browser = std::make_shared<SharedBrowser>(SharedBrowser{.client = client});
  owned.handler_task = TaskHandle::spawn(executor, run_connection(client));
  co_return Step<void>();
}

// Wraps a plain call as a task so that it passes through the same deadline and exit race as the
// commands. The shared pointer and the string are parameters by value, which keeps them alive in
// the task's own frame.
Task<Step<EventStream>> subscribe_browser(std::shared_ptr<SharedBrowser> browser, std::string method) {
  co_return browser->client.subscribe(method);
}

// Holds the browser lock from creating the target to attaching to it, so other holders of that
// lock do not run in between.
Task<Step<DevToolsSession>> open_first_page(Startup& startup, std::shared_ptr<SharedBrowser> browser) {
  auto permit = co_await browser->lock.acquire();
  auto target = co_await browser->client.create_target(kFirstPageUrl);
  if (!target) co_return std::unexpected(co_await startup_failure(startup, std::move(target.error())));
  // Set as soon as the first command succeeds: if the pipe ends during the attach below, the
  // failure is no longer reported as closed start-up output.
  startup.answered = true;
  auto page = co_await browser->client.attach_to_target(std::move(*target));
  if (!page) co_return std::unexpected(co_await startup_failure(startup, std::move(page.error())));
  co_return std::move(*page);
}

// The browser opens a start tab of its own beside the first page: a page
// the controller would not know, without interception, whose requests
// would meet the proxy's login with nobody to answer it. It is closed.
Task<Step<void>> close_other_pages(Startup& startup, std::shared_ptr<SharedBrowser> browser, std::string keep) {
  auto permit = co_await browser->lock.acquire();
  auto targets = co_await browser->client.get_targets();
  if (!targets) co_return std::unexpected(co_await startup_failure(startup, std::move(targets.error())));
  for (const TargetInfo& target : *targets) {
    // Targets of other types are left alone, and the first page is spared by its id.
    if (target.type != "page" || target.target_id == keep) continue;
    auto closed = co_await browser->client.close_target(target.target_id);
    if (!closed) co_return std::unexpected(co_await startup_failure(startup, std::move(closed.error())));
  }
  co_return Step<void>();
}

// Sent through the browser's client, not a page's session, so it is not tied to the first page.
Task<Step<void>> deny_downloads(Startup& startup, std::shared_ptr<SharedBrowser> browser) {
  auto permit = co_await browser->lock.acquire();
  auto done = co_await browser->client.command("Browser.setDownloadBehavior", download_deny_params());
  if (!done) co_return std::unexpected(co_await startup_failure(startup, std::move(done.error())));
  co_return Step<void>();
}

Task<Step<EventStream>> subscribe_page(DevToolsSession page, std::string method) { co_return page.subscribe(method); }

Task<Step<void>> enable_interception(Startup& startup, DevToolsSession page) {
  auto done = co_await page.command("Fetch.enable", fetch_enable_params());
  if (!done) co_return std::unexpected(co_await startup_failure(startup, std::move(done.error())));
  co_return Step<void>();
}

// Takes the lock that belongs to the set, because the target watch is given the same object.
Task<Step<void>> add_known_target(std::shared_ptr<KnownTargets> targets, std::string target) {
  auto permit = co_await targets->lock.acquire();
  targets->ids.insert(std::move(target));
  co_return Step<void>();
}

/// The steps after the spawn; the page state of the first page, or the
/// failure that the clean-up is to follow.
Task<Step<PageState>> start_up(BrowserLaunchServices services, OwnedBrowser& owned, asio::any_io_executor executor,
                               async::CancellationToken cancel, StartupDeadline deadline) {
  // Refers to `owned`, so each step that uses it has to finish before start_up returns.
  Startup startup{owned, cancel, deadline};
  // Two guards around a step: inside, the race against the browser's exit; outside, the deadline
  // and the cancel token. The deadline is one point in time for all steps, so a slow step leaves
  // less for the next.
  const auto bounded = [&]<class T>(Task<Step<T>> step) {
    return with_startup_deadline<T>(cancel, deadline, unless_exited<T>(startup, std::move(step)));
  };

  // Filled before the drain task is made, which dereferences it.
  owned.stderr_drain_token.emplace();
  if (std::optional<Child::Pipe> stderr_pipe = owned.child->take_stderr()) {
    owned.stderr_drain_task = TaskHandle::spawn(executor, drain_stderr(std::move(*stderr_pipe), *owned.stderr_drain_token));
  }

  if (auto connected = co_await bounded(connect(startup, executor)); !connected) {
    co_return std::unexpected(std::move(connected.error()));
  }
  // Set only by a successful connect, so it must not be read any earlier.
  const std::shared_ptr<SharedBrowser> browser = owned.browser;

  std::optional<TargetEventStreams> target_events;
  {
    // One permit covers the three subscriptions, and the block releases it before open_first_page
    // asks for the same lock.
    auto permit = co_await browser->lock.acquire();
    // Subscribed before the first page is made, so target events caused by the later steps cannot
    // come ahead of the streams.
    auto created = co_await bounded(subscribe_browser(browser, "Target.targetCreated"));
    if (!created) co_return std::unexpected(std::move(created.error()));
    auto info_changed = co_await bounded(subscribe_browser(browser, "Target.targetInfoChanged"));
    if (!info_changed) co_return std::unexpected(std::move(info_changed.error()));
    auto destroyed = co_await bounded(subscribe_browser(browser, "Target.targetDestroyed"));
    if (!destroyed) co_return std::unexpected(std::move(destroyed.error()));
    // The three streams share one type, so the compiler would not notice them in the wrong order.
    target_events.emplace(TargetEventStreams{std::move(*created), std::move(*info_changed), std::move(*destroyed)});
  }

  auto page = co_await bounded(open_first_page(startup, browser));
  if (!page) co_return std::unexpected(std::move(page.error()));
  const DevToolsSession first_page = *page;
  // Comes after the first page exists, because its id is what tells it from the pages to close.
  if (auto closed = co_await bounded(close_other_pages(startup, browser, first_page.target_id())); !closed) {
    co_return std::unexpected(std::move(closed.error()));
  }
  if (auto denied = co_await bounded(deny_downloads(startup, browser)); !denied) {
    co_return std::unexpected(std::move(denied.error()));
  }

  PageAttachment& attachment = services.attachment;
  if (auto events = co_await bounded(attachment.subscribe_page_events(first_page, owned.console_store,
                                                                      owned.background_tasks, cancel));
      !events) {
    co_return std::unexpected(std::move(events.error()));
  }
  // Both Fetch streams must exist before Fetch.enable: a request paused right after it would
  // otherwise have no subscriber and stay paused.
  auto auth_required = co_await bounded(subscribe_page(first_page, "Fetch.authRequired"));
  if (!auth_required) co_return std::unexpected(std::move(auth_required.error()));
  auto request_paused = co_await bounded(subscribe_page(first_page, "Fetch.requestPaused"));
  if (!request_paused) co_return std::unexpected(std::move(request_paused.error()));
  if (auto enabled = co_await bounded(enable_interception(startup, first_page)); !enabled) {
    co_return std::unexpected(std::move(enabled.error()));
  }

  // A reference into owned.proxy, which stays in place while the tasks below are started.
  const ProxyCredentials& login = owned.proxy->credentials();
  // The tasks run under the token of background_tasks and are tracked there too, so one object
  // holds both the means to stop them and their handles.
  for (TaskHandle& task : attachment.start_interception(executor, std::move(*auth_required), first_page,
                                                        login.username, login.password, owned.background_tasks.token)) {
    track_controller_task(owned.background_tasks, std::move(task));
  }
  // May give no task, and then there is nothing to track.
  if (auto task = attachment.start_paused_requests(executor, std::move(*request_paused), first_page,
                                                   owned.background_tasks.token, owned.request_log)) {
    track_controller_task(owned.background_tasks, std::move(*task));
  }

  // The record's target id is used three times below: as a known target, as the key of the page's
  // address and within the page list.
  PageRecord record = new_page_record(first_page);
  (void)co_await add_known_target(owned.known_targets, record.target_id);

  // Follows add_known_target, so the watch does not begin with the first page still unknown to it.
  owned.target_watch_token.emplace();
  owned.target_watch_task = attachment.watch_targets(executor, std::move(*target_events), browser,
                                                     owned.known_targets, *owned.target_watch_token);

  PageState state;
  // The id and the target id are read before the record is moved into `pages`; after the move
  // their values could not be relied on.
  state.selected_page_id = record.id;
  state.target_urls.emplace(record.target_id, kFirstPageUrl);
  state.pages.push_back(std::move(record));
  co_return state;
}

}  // namespace

std::vector<std::string> browser_arguments(const std::filesystem::path& profile_folder,
                                           const std::string& proxy_address) {
  return {
      "--remote-debugging-pipe",
      "--user-data-dir=" + profile_folder.string(),
      "--proxy-server=http://" + proxy_address,
      "--proxy-bypass-list=<-loopback>",
      "--headless=new",
      "--no-first-run",
      "--no-default-browser-check",
      "--deny-permission-prompts",
      "--force-webrtc-ip-handling-policy=disable_non_proxied_udp",
      "--disable-background-networking",
      "--disable-sync",
      "--mute-audio",
  };
}

// Takes over `proxy`: each early return closes it, and after the spawn it belongs to `owned`. The
// cancel token is looked at here once and then by start_up; making the folder and spawning do not
// check it.
Task<std::expected<BrowserController, BrowserControllerError>> launch_browser(
    BrowserLaunchServices services, std::filesystem::path executable, const ProfileRoot& root, ProxyHandle proxy,
    async::CancellationToken cancel, BrowserLaunchOptions options) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Nothing has been made yet, so the proxy is all there is to close.
  if (cancel.is_cancelled()) {
    co_await close_quietly(proxy);
    co_return std::unexpected(Error::cancelled());
  }

  // The folder is made through a descriptor of the job's own, so the job
  // never reaches into the caller's root.
  common::os::UniqueFd own_root(::fcntl(root.fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!own_root) {
    // Read before the proxy is closed, since system calls made by the close could overwrite the
    // error.
    const std::error_code error = common::os::last_error();
    co_await close_quietly(proxy);
    co_return std::unexpected(Error::executable_start(BrowserIoError::system(error)));
  }
  auto make_folder = [held = ProfileRoot{std::move(own_root), root.path}] { return make_profile_folder(held); };
  std::expected<ProfileFolder, BrowserIoError> folder = co_await async::offload(services.blocking_pool, std::move(make_folder));
  if (!folder) {
    co_await close_quietly(proxy);
    co_return std::unexpected(Error::executable_start(std::move(folder.error())));
  }

  common::os::SpawnOptions spawn;
  spawn.program = executable.string();
  spawn.args = browser_arguments(folder->path(), proxy.address());
  // Input and output are null because DevTools messages travel over the two extra pipes; only
  // standard error is piped, for drain_stderr.
  spawn.stdin_mode = common::os::Stdio::Null;
  spawn.stdout_mode = common::os::Stdio::Null;
  spawn.stderr_mode = common::os::Stdio::Pipe;
  // Directions are as the child sees them: it reads commands from kDevToolsInputFd, and connect
  // takes this side's end of that pipe for writing.
  spawn.extra_pipes = {
      common::os::ExtraPipe{kDevToolsInputFd, common::os::PipeDirection::ChildReads},
      common::os::ExtraPipe{kDevToolsOutputFd, common::os::PipeDirection::ChildWrites},
  };
  std::expected<Child, std::error_code> child = co_await services.spawner.spawn(executor, std::move(spawn));
  if (!child) {
    // No process uses the folder, so it can go at once. A failed removal is dropped in favour of
    // the spawn error, which is the one reported.
    auto remove_folder = [made = std::move(*folder)]() mutable { (void)made.remove(); };
    co_await async::offload(services.blocking_pool, std::move(remove_folder));
    co_await close_quietly(proxy);
    co_return std::unexpected(Error::executable_start(BrowserIoError::system(child.error())));
  }
  // Counted from after the spawn: with a 10 s allowance, 3 s spent on the folder and the spawn
  // leave the full 10 s for start_up.
  const StartupDeadline deadline = std::chrono::steady_clock::now() + options.startup_deadline;

  // On the heap, so the object keeps its address when the pointer later moves to the controller or
  // to the clean-up. From here it alone holds process, folder and proxy.
  auto owned = std::make_unique<OwnedBrowser>(&services.blocking_pool);
  owned->child.emplace(std::move(*child));
  owned->profile_folder.emplace(std::move(*folder));
  owned->proxy.emplace(std::move(proxy));
#ifdef BRACKMOOR_FAULT_INJECTION
  // Set before start_up, so that the clean-up after a failed start has the faults too.
  owned->faults = options.cleanup_faults;
#endif
  Step<PageState> started = co_await start_up(services, *owned, executor, cancel, deadline);
  if (!started) {
    // The object is given away only after start_up has ended, because its steps hold references
    // into it. The returned error may differ from the first one when the clean-up fails as well.
    BrowserControllerError failed = co_await fail_startup_after_cleanup(std::move(owned), std::move(started.error()));
    co_return std::unexpected(std::move(failed));
  }
  // The running browser and its first page's state pass to the controller together.
  co_return BrowserController(std::move(owned), std::move(*started));
}

}  // namespace brackmoor::browser
