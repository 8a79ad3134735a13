#include "engine/browser/tests/support/shared_browser_fixture.h"

#include "app-core/core/locked_steps.h"
#include "browser-controller/launch/tests/launch_fixture.h"
#include "browser-controller/pages/page_attach.h"
#include "browser/policy/system_resolver.h"
#include "common/json/json.h"
#include "common/testing/source_file.h"
#include "engine/browser/open_browsers.h"
#include "engine/browser/shared_browser_reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace brackmoor::engine::browser_unit::testing {

namespace {

constexpr std::string_view kProxyArgument = "--proxy-server=http://127.0.0.1:";
constexpr std::string_view kProfileArgument = "--user-data-dir=";

/// A script that records its process id and arguments in `runs`, then runs
/// `command` with its own arguments after it.
void write_recording_script(const fs::path& script, const fs::path& runs, const std::string& command) {
  // The file name starts with the time in nanoseconds, so sorting by name gives start order. The
  // record is written under a .tmp name and renamed when complete, so a reader that skips .tmp
  // never sees half a record. The final exec keeps the process id, so the recorded $$ is also the
  // id of the command that replaces the shell.
  const std::string text = "#!/bin/sh\n"
                           "run='" + runs.string() + "'/$(date +%s%N)-$$\n"
                           "{ echo $$; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$run.tmp\"\n"
                           "mv \"$run.tmp\" \"$run\"\n"
                           "exec " + command + " \"$@\"\n";
  common::os::testing::write_plain(script, text);
  // The script is launched as an executable, so it needs the execute bit as well as read and
  // write.
  fs::permissions(script, fs::perms::owner_all);
}

}  // namespace

HeldDesktop::HeldDesktop() {
  auto [sender, receiver] = common::async::make_bounded_queue<OutgoingFrame>(kOutgoingFrames);
  link = std::make_shared<DesktopLink>(std::move(sender));
  frames_.emplace(std::move(receiver));
}

// Drains what is queued at this moment without waiting, so a frame sent later shows up only in a
// later call. A frame that is not a JSON object fails the test but does not stop the drain.
std::vector<bj::object> HeldDesktop::take_messages() {
  std::vector<bj::object> messages;
  while (auto frame = frames_->try_pop()) {
    seal_frame(*frame);
    // Declared outside the loop over the parts, so that what frame_parts stores here stays alive
    // while the parts are read.
    std::shared_ptr<const PendingView::Text> view;
    std::string line;
    for (std::string_view part : frame_parts(*frame, view)) line += part;
    auto parsed = common::json::parse(line);
    if (!parsed || !parsed->is_object()) {
      ADD_FAILURE() << "not a JSON line: " << line;
      continue;
    }
    messages.push_back(std::move(parsed->as_object()));
  }
  return messages;
}

// Returns only the inner "value" objects of shared-browser events, while take_events() returns
// whole messages. Both empty the same queue, so messages that one of them filters out are gone for
// the other.
std::vector<bj::object> HeldDesktop::take_browser_events() {
  std::vector<bj::object> events;
  for (const bj::object& message : take_messages()) {
    const bj::value* value = message.if_contains("value");
    if (message.if_contains("type") == nullptr || message.at("type") != "event" || value == nullptr ||
        !value->is_object()) {
      continue;
    }
    const bj::value* type = value->as_object().if_contains("type");
    if (type == nullptr || *type != "shared-browser") continue;
    // A wrong window or channel is reported as a failure, yet the event is still returned so the
    // test can go on checking its content.
    EXPECT_EQ(message.at("window"), "main") << common::json::to_string(bj::value(message));
    EXPECT_EQ(message.at("channel"), "brackmoor:event") << common::json::to_string(bj::value(message));
    events.push_back(value->as_object());
  }
  return events;
}

std::vector<bj::object> HeldDesktop::take_events() {
  std::vector<bj::object> events;
  for (bj::object& message : take_messages()) {
    if (const bj::value* type = message.if_contains("type"); type && *type == "event") {
      events.push_back(std::move(message));
    }
  }
  return events;
}

LaunchEndHook::LaunchEndHook() : product_(std::make_unique<browser::PageAutomationAttachment>()) {}

// Holds a single step: a second call before the launch ends replaces the first, and an empty
// function cancels it.
void LaunchEndHook::at_next_launch_end(std::function<void()> step) {
  std::scoped_lock lock(mutex_);
  step_ = std::move(step);
}

// This and the next two overrides forward unchanged to the product attachment; only
// watch_targets() adds behaviour.
common::async::Task<std::expected<void, browser::BrowserControllerError>> LaunchEndHook::subscribe_page_events(
    browser::DevToolsSession page, std::shared_ptr<browser::EntryStore> console_store, browser::BackgroundTasks& tasks,
    common::async::CancellationToken cancel) {
  return product_->subscribe_page_events(std::move(page), std::move(console_store), tasks, std::move(cancel));
}

std::vector<browser::TaskHandle> LaunchEndHook::start_interception(const boost::asio::any_io_executor& executor,
                                                                   browser::EventStream auth_required,
                                                                   browser::DevToolsSession page, std::string user,
                                                                   std::string password,
                                                                   common::async::CancellationToken tasks_token) {
  return product_->start_interception(executor, std::move(auth_required), std::move(page), std::move(user),
                                      std::move(password), std::move(tasks_token));
}

std::optional<browser::TaskHandle> LaunchEndHook::start_paused_requests(
    const boost::asio::any_io_executor& executor, browser::EventStream request_paused, browser::DevToolsSession page,
    common::async::CancellationToken tasks_token, std::shared_ptr<browser::EntryStore> request_log) {
  return product_->start_paused_requests(executor, std::move(request_paused), std::move(page), std::move(tasks_token),
                                         std::move(request_log));
}

std::optional<browser::TaskHandle> LaunchEndHook::watch_targets(const boost::asio::any_io_executor& executor,
                                                                browser::TargetEventStreams events,
                                                                std::shared_ptr<browser::SharedBrowser> browser,
                                                                std::shared_ptr<browser::KnownTargets> known_targets,
                                                                common::async::CancellationToken watch_token) {
  // The step is swapped out under the lock, which leaves step_ empty, so it runs for one launch
  // only. It is called after the lock is released, so it may itself call at_next_launch_end()
  // without deadlock. It finishes before target watching starts, and holds the launch up until
  // then.
  std::function<void()> step;
  {
    std::scoped_lock lock(mutex_);
    step.swap(step_);
  }
  if (step) step();
  return product_->watch_targets(executor, std::move(events), std::move(browser), std::move(known_targets),
                                 std::move(watch_token));
}

// Evaluates in the session's selected page and turns each failure, including a thrown script
// exception, into an error text. Both parameters are taken by value because the coroutine may
// outlive the caller's arguments.
Task<std::expected<bj::value, std::string>> evaluate_in_page(std::shared_ptr<SharedBrowserSession> session,
                                                             std::string expression) {
  BrowserUse use = co_await use_session_browser(std::move(session));
  if (use.controller == nullptr) co_return std::unexpected("the browser was closed");
  // The page handle is copied out so that the page state lock is released at the end of the block,
  // before the evaluation is awaited. Other work that needs the page state is then not held up by
  // a slow script.
  std::optional<browser::DevToolsSession> page;
  {
    common::async::CancellationToken token = use.token;
    auto pages = co_await browser::lock_page_state(*use.controller, std::move(token));
    if (!pages) co_return std::unexpected(pages.error().text());
    for (const browser::PageRecord& record : (*pages)->pages) {
      if (record.id == (*pages)->selected_page_id) page = record.page;
    }
  }
  if (!page) co_return std::unexpected("no selected page");
  // The expression is moved into the call below, so a copy is kept for the error texts.
  const std::string asked = expression;
  browser::DevToolsResult evaluated = co_await page->evaluate(std::move(expression));
  if (!evaluated) co_return std::unexpected(asked + ": " + evaluated.error().text());
  if (const bj::value* thrown = evaluated->as_object().if_contains("exceptionDetails")) {
    co_return std::unexpected(asked + " threw: " + common::json::to_string(*thrown));
  }
  // A result such as undefined carries no "value" member, and is returned as JSON null.
  const bj::value* value = evaluated->at("result").as_object().if_contains("value");
  co_return value != nullptr ? *value : bj::value();
}

// Builds one project with fourteen chats: c1 to c13, and "agent", which is marked as internal.
bj::value browser_workspace() {
  bj::array chats;
  for (int i = 1; i <= 13; ++i) {
    chats.push_back(bj::object{{"id", "c" + std::to_string(i)},
                               {"projectId", "p1"},
                               {"title", "Chat " + std::to_string(i)},
                               {"messages", bj::array()},
                               {"createdAt", "2026-01-01T00:00:00.000Z"}});
  }
  chats.push_back(bj::object{{"id", "agent"},
                             {"projectId", "p1"},
                             {"title", "Agent"},
                             {"messages", bj::array()},
                             {"createdAt", "2026-01-01T00:00:00.000Z"},
                             {"internalAgent", true}});
  return bj::object{{"setupComplete", true},
                    {"projects", bj::array{bj::object{
                                     {"id", "p1"}, {"name", "Site"}, {"path", "/srv/site"}, {"access", "workspace"}}}},
                    {"chats", std::move(chats)}};
}

// The order matters: the directories and workspace exist before open() creates the core, and the
// core is bound to the cell before make_service() can hand that cell to a service.
SharedBrowserTest::SharedBrowserTest() {
  fs::create_directory(data_dir);
  fs::create_directory(runs_dir_);
  write_workspace(browser_workspace());
  core = open();
  if (!cell->bind_application_core(core)) throw std::runtime_error("the core did not bind");
  privacy_lock = std::make_shared<services::PrivacyLock>(data_dir / "app-lock.json", [] { return std::int64_t{0}; },
                                                         runtime.blocking_pool(), std::nullopt, 2);
  browser_services = std::make_shared<BrowserServices>(
      BrowserServices{.resolver = std::make_shared<browser::SystemResolver>(),
                      .browsers = std::make_shared<OpenBrowsers>(),
                      .spawner = std::make_shared<browser::BrowserSpawner>(),
                      .attachment = hook});
}

// Runs while the members are still alive, so the runtime can carry the shutdown work. Services go
// first, so that they are down when the remaining browsers are closed.
SharedBrowserTest::~SharedBrowserTest() {
  for (const auto& service : made_) run(shut_down_browser_service(service));
  run(close_all_browsers(*browser_services->browsers));
}

// A null pool means the runtime's own blocking pool. The service is also kept in made_, so it
// lives until the fixture shuts it down even if the test drops its pointer.
std::shared_ptr<BrowserService> SharedBrowserTest::make_service(bool inspector, common::async::BlockingPool* pool) {
  auto service = BrowserService::create({.data_dir = data_dir,
                                         .core_cell = cell,
                                         .privacy_lock = privacy_lock,
                                         .link = desktop.link,
                                         .blocking_pool = pool ? pool : &runtime.blocking_pool(),
                                         .browser = browser_services},
                                        inspector);
  made_.push_back(service);
  return service;
}

// Replaces the whole "browser" setting, so use_browser() after use_chromium_origin() also drops
// the allowed origins.
void SharedBrowserTest::set_browser_setting(bj::value setting) {
  with_workspace(*core, [&](core::WorkspaceState& workspace) { workspace.settings["browser"] = setting; });
}

void SharedBrowserTest::use_browser(const fs::path& executable) {
  set_browser_setting(bj::object{{"executable", executable.string()}});
}

// Edits the workspace directly and calls no service, so nothing here closes a session the chat may
// have.
void SharedBrowserTest::delete_chat(const std::string& chat_id) {
  with_workspace(*core, [&](core::WorkspaceState& workspace) {
    std::erase_if(workspace.chats, [&](const core::Chat& chat) { return chat.id == chat_id; });
  });
}

// Sets the lowest bit, so the epoch ends up odd: 4 becomes 5, and 5 stays 5. The loop repeats
// until the swap succeeds.
void SharedBrowserTest::lock_app() {
  std::uint64_t epoch = privacy_lock->epoch();
  while (!privacy_lock->swap_epoch(epoch, epoch | 1)) {
  }
}

// Moves to the next even number above the locked value: 5 becomes 6. An epoch that is already even
// also advances, from 4 to 6, so the value always changes.
void SharedBrowserTest::unlock_app() {
  std::uint64_t epoch = privacy_lock->epoch();
  while (!privacy_lock->swap_epoch(epoch, (epoch | 1) + 1)) {
  }
}

// The fake_args are written into the script's command and come before the launcher's own. Only the
// launcher's arguments are recorded, so fake_args do not appear in BrowserRun::args. All fake
// browsers of a fixture share one log.
fs::path SharedBrowserTest::fake_browser(const std::vector<std::string>& fake_args) {
  const fs::path script = temp / ("fake-browser-" + std::to_string(++scripts_));
  std::string command = "python3 '" + common::testing::source_file("tests/fakes/fake_browser.py").string() +
                        "' --fake-log='" + fake_log_.string() + "'";
  for (const auto& arg : fake_args) command += " '" + arg + "'";
  write_recording_script(script, runs_dir_, command);
  return script;
}

fs::path SharedBrowserTest::chromium_browser() {
  const fs::path script = temp / ("chromium-" + std::to_string(++scripts_));
  write_recording_script(script, runs_dir_,
                         "'" + common::testing::source_file("tests/browser/chromium-test.sh").string() + "'");
  return script;
}

// Returns false when Chromium is not installed, leaving the settings untouched, so the caller can
// skip. The lock is kept in a member and so lasts beyond this call. The origin server must be
// running before the setting is written, since its address goes into allowedOrigins.
bool SharedBrowserTest::use_chromium_origin() {
  if (!browser::testing::chromium_installed()) return false;
  chromium_lock_ = browser::testing::take_chromium_tests_lock();
  if (!chromium_lock_) throw std::runtime_error(std::string("no lock ") + browser::testing::kChromiumTestsLock);
  origin = std::make_unique<browser::testing::OriginServer>(temp / "origin.log");
  set_browser_setting(bj::object{{"executable", chromium_browser().string()},
                                 {"allowedOrigins", bj::array{bj::value(origin->origin())}}});
  return true;
}

// Searches the log as text. The closing quote is part of the search, so "Page.nav" does not match
// "Page.navigate". A log that does not exist yet counts as not received.
bool SharedBrowserTest::fake_got(const std::string& method) const {
  std::ifstream in(fake_log_);
  const std::string wanted = "\"method\":\"" + method + "\"";
  for (std::string line; std::getline(in, line);) {
    if (line.find(wanted) != std::string::npos) return true;
  }
  return false;
}

// Returns the recorded runs, oldest first, by sorting on the time at the start of each file name.
std::vector<BrowserRun> SharedBrowserTest::runs() const {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(runs_dir_)) {
    if (entry.path().extension() != ".tmp") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<BrowserRun> found;
  for (const auto& file : files) {
    std::ifstream in(file);
    BrowserRun run;
    std::string line;
    // The first line is the process id and each later line is an argument. A file without a first
    // line is skipped.
    if (!std::getline(in, line)) continue;
    run.pid = static_cast<pid_t>(std::stol(line));
    while (std::getline(in, line)) {
      if (line.starts_with(kProxyArgument)) {
        run.proxy_port = static_cast<std::uint16_t>(std::stoul(line.substr(kProxyArgument.size())));
      } else if (line.starts_with(kProfileArgument)) {
        run.profile = line.substr(kProfileArgument.size());
      }
      // The proxy and profile arguments are kept in args too, beside their parsed values.
      run.args.push_back(line);
    }
    found.push_back(std::move(run));
  }
  return found;
}

// Waits up to kWaitBound for all three to hold at once: the process group is gone, the profile
// directory is deleted and the proxy port no longer listens. The recorded pid is used as the group
// id.
bool SharedBrowserTest::nothing_left(const BrowserRun& run) const {
  return browser::testing::within(common::async::testing::kWaitBound, [&] {
    return !browser::testing::group_alive(run.pid) && !fs::exists(run.profile) &&
           !browser::testing::listening(run.proxy_port);
  });
}

// Returns at once with the work running on a strand of its own, so a test can lock the app, delete
// a chat or cancel while the start is in progress.
std::future<SessionResult> SharedBrowserTest::start(const std::shared_ptr<BrowserService>& service,
                                                    std::string chat_id, core::CancelHandle scope) {
  return boost::asio::co_spawn(runtime.make_strand(),
                               ensure_browser_session(service, std::move(chat_id), std::move(scope)),
                               boost::asio::use_future);
}

// Throws instead of hanging when no answer comes in time. A future can be read once, so call this
// once per start.
SessionResult SharedBrowserTest::finish(std::future<SessionResult>& started) {
  if (started.wait_for(common::async::testing::kWaitBound) != std::future_status::ready) {
    throw std::runtime_error("the start did not answer");
  }
  return started.get();
}

// Maps success to the fixed word "session", so a test can compare either outcome with a single
// string.
std::string SharedBrowserTest::text_of(const SessionResult& result) {
  return result ? "session" : result.error().display();
}

// The registry and blocking pool are held as plain pointers, so both must outlive the returned
// context.
UnitContext SharedBrowserTest::unit_context(core::ServiceRegistry& registry) {
  return UnitContext{.data_dir = data_dir,
                     .blocking_pool = &runtime.blocking_pool(),
                     .link = desktop.link,
                     .privacy_lock = privacy_lock,
                     .credentials = {},
                     .core_cell = cell,
                     .services = &registry,
                     .unit = "browser",
                     .rows_only = false};
}

void SharedBrowserTest::make_active(const std::string& chat) {
  with_workspace(*core, [&](core::WorkspaceState& workspace) { workspace.active_chat_id = chat; });
}

// Registers a session whose controller is built on a null pointer, so no browser process is
// launched. It replaces any session the chat already has in the service, and its open_id for chat
// c3 is "closed-c3".
std::shared_ptr<SharedBrowserSession> SharedBrowserTest::closed_session(BrowserService& service,
                                                                       const std::string& chat) {
  auto session = std::make_shared<SharedBrowserSession>();
  session->chat_id = chat;
  session->browser = std::make_shared<OpenBrowser>(browser::BrowserController(nullptr, browser::PageState{}));
  session->open_id = "closed-" + chat;
  service.sessions.lock()->insert_or_assign(chat, session);
  return session;
}

}  // namespace brackmoor::engine::browser_unit::testing
