/*
 * Gives the core's tests a real AppCore opened on a temporary data directory, with fakes in place
 * of the host and the other services. A test writes a workspace file, opens the core on it, and
 * then drives it through dispatched commands or by planting run state such as turns, approvals and
 * questions. Results are read back either from the live workspace or from the saved file, and the
 * two can differ until a save has landed. Helpers that return a value throw or record a failure,
 * because gtest's ASSERT macros only work in functions returning void.
 */
#include "app-core/core/tests/support/core_test.h"

#include "app-core/core/dispatch.h"
#include "app-core/core/locked_steps.h"
#include "common/json/json.h"

#include <boost/json/serialize.hpp>

#include <filesystem>
#include <stdexcept>

namespace brackmoor::core::testing {

namespace {

/// The host methods of the engine's units that the core's tests ask for,
/// with the gates those units give them and no handlers: the fake host
/// answers them, as the desktop host answers a unit's row.
Unit unit_host_methods() {
  Unit units;
  units.name = "the engine's units";
  // An empty pair of braces leaves a method with the default gates, so only the exceptions are
  // spelled out.
  const std::pair<std::string_view, RequestGates> rows[] = {
      {"command-list", {.before_ready = BeforeReady::Yes}},
      {"command-stop", {}},
      {"project-work-list", {.before_ready = BeforeReady::Yes}},
      {"git-state", {}},
      {"metrics", {.update = UpdateGate::Status}},
      {"browser-preview", {}},
      // The update unit's actions.
      {"update-state", {.update = UpdateGate::Status}},
      {"update-check", {}},
      {"update-download", {}},
      {"update-cancel", {.update = UpdateGate::Passes}},
      {"update-show-download", {}},
      {"update-install", {}},
      {"update-apply", {}},
  };
  for (const auto& [name, gates] : rows) {
    HostMethodRow row;
    row.name = name;
    row.gates = gates;
    units.host_methods.push_back(std::move(row));
  }
  // The browser unit's layout: a layout that hides may come before "boot-ready".
  HostMethodRow layout;
  // This name also starts with the prefix registered below, so it needs a row of its own to carry
  // gates that the other operations do not have.
  layout.name = "shared-browser:layout";
  layout.gates = {.before_ready = BeforeReady::WhenHidden};
  layout.own_lock_refusal = true;
  units.host_methods.push_back(std::move(layout));
  // Its other operations, by their prefix.
  HostMethodRow operations;
  operations.name = "shared-browser:";
  operations.match = NameMatch::Prefix;
  units.host_methods.push_back(std::move(operations));
  return units;
}

}  // namespace

CoreTest::CoreTest() = default;

CoreTest::~CoreTest() = default;

// Call this before open(), which loads the file from the same data directory.
void CoreTest::write_workspace(const bj::value& workspace) {
  data.write("workspace.json", boost::json::serialize(workspace));
}

// Builds the method tables from the test's own units plus the fake ones, then opens the core with
// the fixture's services. Any refusal on the way is thrown with its text, which fails the test at
// once. The core comes back unlocked but not marked ready; a test that needs it ready calls
// mark_ready().
std::shared_ptr<AppCore> CoreTest::open(bool allowance_waits) {
  CoreStartArgs args{.blocking_pool = &runtime.blocking_pool(),
                     .executor = runtime.executor(),
                     .data_dir = data.path(),
                     .app_version = "1.2.3",
                     .skills_dir = std::nullopt,
                     .allowance_waits_enabled = allowance_waits,
                     .save_burst = save_burst};
  // The units' host methods stand beside the core's own, as the engine's do.
  std::vector<Unit> all = units;
  // Added to a copy, so a test may open a second core without the fake units piling up in its own
  // list.
  all.push_back(unit_host_methods());
  auto tables = build_core_tables(std::move(all));
  if (!tables) throw std::runtime_error(tables.error().display());
  CoreServices services{.host = host->desktop(),
                        .provider_runtime = provider_runtime,
                        .tools = tools,
                        .events = events,
                        .turn_neighbours = turn_neighbours,
                        .subagents = subagents,
                        .work = work,
                        .tables = std::move(*tables)};
  auto core = open_core(std::move(args), std::move(services));
  if (!core) throw std::runtime_error(core.error().display());
  // As start-up completion leaves an app without a lock engaged.
  set_app_locked(**core, false);
  return *core;
}

// Two projects and four chats, each chat covering a different state: "c1" has one message, "c2" a
// queued prompt and a quota pause, "c3" sits in the other project with an empty queue, and "agent"
// is an internal agent's chat.
bj::value CoreTest::sample_workspace() {
  auto parsed = common::json::parse(
      R"({"setupComplete":true,)"
      R"("projects":[{"id":"p1","name":"Site","path":"/srv/site","access":"workspace"},)"
      R"({"id":"p2","name":"Docs","path":"/srv/docs","access":"full"}],)"
      R"("chats":[{"id":"c1","projectId":"p1","title":"One","messages":[{"id":"m1","role":"assistant","content":"hi","at":"2026-01-01T00:00:00.000Z"}],"createdAt":"2026-01-01T00:00:00.000Z"},)"
      R"({"id":"c2","projectId":"p1","title":"Two","messages":[],"createdAt":"2026-01-01T00:00:00.000Z",)"
      R"("promptQueue":[{"id":"q1","prompt":"next","imageIds":[],"fileIds":[],"attachmentNames":[],"steering":false,"at":"2026-01-01T00:00:00.000Z"}],)"
      R"("quotaPause":{"contextKey":"k","windows":[],"pausedAt":5}},)"
      R"({"id":"c3","projectId":"p2","title":"Three","messages":[],"createdAt":"2026-01-01T00:00:00.000Z","promptQueue":[]},)"
      R"({"id":"agent","projectId":"p1","title":"Agent","messages":[],"createdAt":"2026-01-01T00:00:00.000Z","internalAgent":true}]})");
  if (!parsed) throw std::runtime_error("sample workspace does not parse");
  return std::move(*parsed);
}

std::shared_ptr<AppCore> CoreTest::open_sample(bool allowance_waits) {
  write_workspace(sample_workspace());
  auto core = open(allowance_waits);
  const std::size_t chats =
      read_workspace(*core, [](const WorkspaceState& workspace) { return workspace.chats.size(); });
  // Must match the number of chats in sample_workspace(). Without this check, a document that
  // loaded only in part would surface later as puzzling failures in the tests using it.
  if (chats != 4) throw std::runtime_error("sample workspace not loaded");
  return core;
}

// Sets the flag alone; no start-up work is run.
void CoreTest::mark_ready(AppCore& core) {
  with_run_state(core, [](RunState& run) { run.ready = true; });
}

// Runs the dispatch to its end before returning, so its direct effects can be checked right after.
// The arguments are JSON text, and an error is handed on unchanged for the caller to inspect.
Result<bj::value> CoreTest::call_command(const std::shared_ptr<AppCore>& core, std::string method,
                                         std::string_view args) {
  auto result = run(dispatch_core_command(core, std::move(method), parse(args)));
  if (!result) return std::unexpected(std::move(result.error()));
  return common::json::outgoing_tree(std::move(*result));
}

// Expects a core that is not yet ready, and leaves it ready with the host locked, so later calls
// in the same test meet the lock. A failed ASSERT leaves only this helper; the calling test goes
// on.
void CoreTest::expect_refused_before_start_and_while_locked(const std::shared_ptr<AppCore>& core,
                                                            std::initializer_list<const char*> methods,
                                                            std::string_view args) {
  for (const char* method : methods) {
    SCOPED_TRACE(method);
    auto early = call_command(core, method, args);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().display(), kNotStartedText);
  }
  // Readiness has to come first, or the second round could be refused for not having started
  // instead of for the lock.
  mark_ready(*core);
  host->app_lock.lock_state["locked"] = true;
  for (const char* method : methods) {
    SCOPED_TRACE(method);
    auto locked = call_command(core, method, args);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().kind(), common::CoreErrorKind::Locked);
  }
}

// Returns a copy, so changes made to the workspace afterwards do not show in it. An unknown id
// records a failure and yields a default chat, which lets the test run on to its other checks.
Chat CoreTest::chat_of(AppCore& core, std::string_view chat_id) {
  std::optional<Chat> found = read_workspace(core, [&](const WorkspaceState& workspace) -> std::optional<Chat> {
    for (const auto& chat : workspace.chats) {
      if (chat.id == chat_id) return chat;
    }
    return std::nullopt;
  });
  if (found) return std::move(*found);
  ADD_FAILURE() << "no chat " << chat_id;
  return Chat{};
}

// Registers a turn without running one. The stored entry and the caller share the returned scope,
// so a test can tell whether the core cancelled it. An entry already held for the chat is
// replaced.
CancelHandle CoreTest::add_running_turn(AppCore& core, const std::string& chat_id, bool redirect) {
  CancelHandle scope = new_cancel_scope();
  RunningTurn entry;
  entry.scope = scope;
  entry.redirect = redirect;
  with_run_state(core, [&](RunState& run) { run.running[chat_id] = std::move(entry); });
  return scope;
}

// Plants an approval as if a turn were waiting on it. The core's side holds the sender, and the
// returned receiver is where the test sees the answer arrive.
common::async::OneShotReceiver<bool> CoreTest::add_approval(AppCore& core, const std::string& id,
                                                            std::optional<std::string> chat_id) {
  auto [sender, receiver] = common::async::make_oneshot<bool>();
  PendingApproval pending{.chat_id = std::move(chat_id), .answer = std::move(sender), .shown = {}, .asked = 0};
  with_run_state(core, [&](RunState& run) { run.approvals.emplace(id, std::move(pending)); });
  // A structured binding is not moved implicitly on return, so the move has to be written out.
  return std::move(receiver);
}

// Works like add_approval(), but the answer is an optional object, so a reply without content can
// be told from one with it.
common::async::OneShotReceiver<std::optional<bj::object>> CoreTest::add_question(AppCore& core,
                                                                                 const std::string& id) {
  auto [sender, receiver] = common::async::make_oneshot<std::optional<bj::object>>();
  PendingQuestion pending{.request = bj::object(), .answer = std::move(sender)};
  with_run_state(core, [&](RunState& run) { run.questions.emplace(id, std::move(pending)); });
  return std::move(receiver);
}

// Puts a directory where the file belongs, so that writing the workspace fails. The child inside
// keeps it from being empty, which stops a plain remove or rename from clearing it away. The saved
// document is lost in the process, so read it beforehand if the test needs it.
void CoreTest::block_saves() const {
  std::filesystem::remove_all(data / "workspace.json");
  std::filesystem::create_directories(data / "workspace.json" / "blocker");
}

// Clears the path but does not bring the old file back; nothing can be read there until the next
// save.
void CoreTest::unblock_saves() const { std::filesystem::remove_all(data / "workspace.json"); }

// Reads what is on disk, not what the core holds in memory, so a save must have finished first. A
// missing or malformed file throws.
bj::object CoreTest::saved_document() const {
  auto parsed = common::json::parse(data.read("workspace.json"));
  if (!parsed || !parsed->is_object()) throw std::runtime_error("workspace.json does not parse");
  return std::move(parsed->get_object());
}

// An unknown id gives an empty object instead of a failure, which lets a test check that a chat
// was not saved.
bj::object CoreTest::saved_chat(std::string_view chat_id) const {
  const bj::object document = saved_document();
  for (const auto& chat : document.at("chats").get_array()) {
    if (chat.at("id").get_string() == chat_id) return chat.get_object();
  }
  return {};
}

}  // namespace brackmoor::core::testing
