// The desktop's remote-access actions through the unit's rows, over the
// engine's remote access service and a core with two projects: a real
// server on a free loopback port, the real token file in the scratch data
// folder and the real app lock.
#include "engine/remote_access/remote_access_unit.h"

#include "app-core/core/tests/support/core_test.h"
#include "engine/remote_access/engine_remote_access.h"
#include "engine/remote_access/tests/support/remote_test_core.h"
#include "remote/auth/token_file.h"
#include "remote/wire/readers.h"
#include "services/lock/app_lock.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::engine::remote_access_unit {
// A namespace of its own: the engine's test files are compiled in batches.
namespace remote_access_actions_test {

namespace bj = boost::json;
using common::CoreErrorKind;

/// A loopback port nobody listens on right now.
std::uint16_t free_port() {
  // The address is left with port 0, so bind takes a port the system picks and getsockname tells
  // which. The socket never listens, and it is closed before the number is handed out so that a
  // server can bind it.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

/// Whether something accepts connections on 127.0.0.1:port.
bool listening(std::uint16_t port) {
  // A completed connect is enough; nothing is sent or read. A port that is bound but not listened
  // on refuses the connect and so gives false.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The arguments of remote-configure as text. The key order matters: a test compares this text with
// the serialized setting character for character, so reordering the keys here breaks it.
std::string settings_text(bool enabled, std::uint16_t port, bool lan = false, std::string_view address = "") {
  bj::object settings{{"enabled", enabled}, {"lan", lan}, {"address", address}, {"port", std::int64_t{port}}};
  return bj::serialize(settings);
}

/// Why a save fails while a test says so.
constexpr const char* kSaveRefusedText = "Saving is refused for this test.";

/// Token saves that fail on a test's word; the backend served as it is.
class FailingSaves final : public RemoteAccessFaults {
 public:
  // Handing the same backend back leaves serving as it is, so this class changes nothing but
  // saves.
  std::shared_ptr<remote::RemoteBackend> served(std::shared_ptr<remote::RemoteBackend> backend) override {
    return backend;
  }
  // A text makes the save fail with that text; nullopt lets the real save go ahead.
  std::optional<std::string> save_failure() override {
    if (failing) return std::string(kSaveRefusedText);
    return std::nullopt;
  }
  // Atomic because the test's thread sets it while a save may read it on another thread.
  std::atomic<bool> failing{false};
};

// Builds the unit as the engine would use it and drives it through its rows. Actions go through
// act(), which also stores the settings they hand back, so a later remote-state sees them; the
// lifecycle hooks are run straight from `rows`. Tests reach past the rows only where an action
// cannot set up the case: into the server's token tables, the app lock, the failing saves or
// stop_remote_server.
class RemoteAccessActions : public core::testing::CoreTest {
 protected:
  void SetUp() override {
    core = open_sample();
    app_lock = std::make_shared<services::PrivacyLock>(data / "app-lock.json", [] { return std::int64_t{0}; },
                                                       runtime.blocking_pool(), std::nullopt, 0);
    // The executor and the unit ask the same lock, each through a lambda that keeps it alive, so
    // set_locked changes the answer for both at once.
    auto executor = testing::test_executor(
        core->handle_cell, [lock = app_lock] { return services::is_app_locked(*lock); }, data.path(), runtime);
    auto backend = std::make_shared<RemoteAccessBackend>("1.2.3", RemoteUiAssets(), std::move(executor));
    service = std::make_shared<EngineRemoteAccess>(data.path(), runtime.blocking_pool(), core->handle_cell,
                                                   std::move(backend), saves);
    unit = std::make_shared<RemoteAccessUnit>();
    unit->service = service;
    unit->app_locked = [lock = app_lock] { return services::is_app_locked(*lock); };
    unit->core_cell = core->handle_cell;
    rows = make_remote_access_unit(unit);
  }

  // This also runs after tests that stopped or closed the server themselves, so stop_remote_server
  // has to accept a unit with no server running.
  void TearDown() override { run(stop_remote_server(*unit)); }

  /// One action through the row that serves its name; a settings change is
  /// stored as core dispatch stores it.
  const core::HostMethodRow& row_of(std::string_view method) const {
    // An exact row wins over a prefix row wherever it stands: a prefix match is taken only while
    // nothing is found, and an exact match replaces it. A name with no row of its own, such as
    // "remote-frobnicate", falls to the prefix row; a name that matches nothing throws, which
    // fails the test.
    const core::HostMethodRow* row = nullptr;
    for (const core::HostMethodRow& candidate : rows.host_methods) {
      const bool exact = candidate.match == core::NameMatch::Exact && candidate.name == method;
      if (exact) row = &candidate;
      if (!row && candidate.match == core::NameMatch::Prefix && method.starts_with(candidate.name)) row = &candidate;
    }
    if (!row) throw std::invalid_argument(std::string(method));
    return *row;
  }
  Result<bj::value> act(std::string_view method, std::string_view args = "{}") {
    // The arguments must be the text of a JSON object; anything else throws here, before the
    // handler runs.
    auto outcome = run(row_of(method).handler(bj::parse(args).as_object(), core::HostActionContext{}));
    // A refused action returns before its effects are looked at, so neither the workspace nor
    // last_effects changes.
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    last_effects = outcome->effects;
    for (const core::CoreEffect& effect : outcome->effects) {
      // Setting effects are the one kind expected from these actions; another kind makes std::get
      // throw.
      const auto& setting = std::get<core::SettingEffect>(effect);
      with_workspace(*core, [&](core::WorkspaceState& workspace) { workspace.settings[setting.name] = setting.value; });
    }
    return std::move(outcome->value);
  }
  std::string refusal(std::string_view method, std::string_view args = "{}") {
    auto answer = act(method, args);
    EXPECT_FALSE(answer) << method << " " << args;
    // An action that wrongly succeeds gives empty text, so a caller's comparison with the expected
    // text fails as well.
    return answer ? std::string() : answer.error().display();
  }

  /// Starts the server on a free port.
  void start() {
    // A new port for each start, kept in the fixture so that tests can probe it and configure it
    // again.
    port = free_port();
    ASSERT_EQ(act("remote-configure", settings_text(true, port)).value(), bj::parse(R"({"enabled":true})"));
  }
  bj::object state() { return act("remote-state").value().as_object(); }
  bj::array credentials() { return state().at("credentials").as_array(); }
  // The default scope, pet:read, is one that may be issued without a project; chats:read with an
  // empty list is refused.
  bj::object token(std::string_view args = R"({"scopes":["pet:read"],"projectIds":[]})") {
    return act("remote-token", args).value().as_object();
  }
  std::vector<remote::SavedToken> saved() { return remote::read_remote_tokens(data.path()).value(); }

  void set_locked(bool locked) {
    // An odd epoch means locked, an even one unlocked. From 0, locking gives 1 and unlocking then
    // gives (1 | 1) + 1 = 2. Locking twice keeps the same odd value, and unlocking always moves on
    // to a higher even one, so an earlier epoch does not come back.
    std::uint64_t epoch = app_lock->epoch();
    app_lock->swap_epoch(epoch, locked ? (epoch | 1) : ((epoch | 1) + 1));
  }

  std::shared_ptr<core::AppCore> core;
  std::shared_ptr<services::PrivacyLock> app_lock;
  // Created with the fixture, not in SetUp, because SetUp already hands it to the service.
  std::shared_ptr<FailingSaves> saves = std::make_shared<FailingSaves>();
  std::shared_ptr<EngineRemoteAccess> service;
  std::shared_ptr<RemoteAccessUnit> unit;
  core::Unit rows;
  // The effects of the last action that succeeded; a refusal leaves them as they were.
  std::vector<core::CoreEffect> last_effects;
  std::uint16_t port = 0;
};

// An object with an address, because read_project_list takes a pointer to the value it reads.
const bj::value kSeven = 7;

// Five names that have an action and one that has none: the lock must answer before an unknown
// name is noticed.
constexpr std::string_view kFiveAndOther[] = {"remote-state", "remote-configure", "remote-token",
                                              "remote-pair", "remote-revoke", "remote-frobnicate"};

// The arguments ask for the server to be switched off. Had remote-configure acted on them before
// asking the lock, the server would be gone at the end.
TEST_F(RemoteAccessActions, TheLockIsAnsweredFirstByEveryAction) {
  start();
  set_locked(true);
  for (std::string_view method : kFiveAndOther) {
    SCOPED_TRACE(method);
    // Arguments that would fail every later check.
    auto answer = act(method, settings_text(false, 0));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().display(), kUnlockFirstText);
    EXPECT_EQ(answer.error().kind(), CoreErrorKind::Invalid);
  }
  // Nothing changed: the server still runs.
  EXPECT_TRUE(listening(port));
  // remote-state is refused under the lock too, so the state can be read only after unlocking.
  set_locked(false);
  EXPECT_EQ(state().at("running"), true);
}

TEST_F(RemoteAccessActions, WithoutAServerTheStateIsEmptyAndTheOthersAskForLocalAccessBeforeReadingArguments) {
  EXPECT_EQ(state(), bj::parse(R"({"settings":{"enabled":false,"lan":false,"address":"","port":0},)"
                               R"("running":false,"url":null,"error":null,"credentials":[]})"));
  // Each argument here has a wrong type, so getting the same text for all four names shows that
  // the missing server is noticed before anything is read.
  for (std::string_view method : {"remote-token", "remote-pair", "remote-revoke", "remote-frobnicate"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(refusal(method, R"({"id":5,"name":7,"projectIds":"x","scopes":{}})"), kEnableLocalAccessText);
  }
  // Refused actions must not create the token file either.
  EXPECT_FALSE(std::filesystem::exists(data / std::string(remote::kTokenFileName)));
}

TEST_F(RemoteAccessActions, ConfigureStartsAndStopsTheServerAndHandsBackTheSetting) {
  start();
  EXPECT_TRUE(listening(port));
  // The handler does not store the setting itself: it returns it as an effect, and act() puts it
  // into the workspace as core dispatch does.
  ASSERT_EQ(last_effects.size(), 1u);
  const auto& setting = std::get<core::SettingEffect>(last_effects[0]);
  EXPECT_EQ(setting.name, "remoteAccess");
  // The keys in their order.
  EXPECT_EQ(bj::serialize(setting.value), settings_text(true, port));
  const bj::object running = state();
  EXPECT_EQ(running.at("settings"), bj::parse(settings_text(true, port)));
  EXPECT_EQ(running.at("running"), true);
  EXPECT_EQ(running.at("url"), bj::value("http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_EQ(running.at("error"), nullptr);

  // A configure that does not enable stops the server and still saves.
  EXPECT_EQ(act("remote-configure", settings_text(false, port)).value(), bj::parse(R"({"enabled":false})"));
  EXPECT_FALSE(listening(port));
  EXPECT_EQ(state().at("running"), false);
  EXPECT_EQ(state().at("url"), nullptr);
  // The saved setting says disabled, so a later start of the engine does not bring the server
  // back.
  EXPECT_EQ(state().at("settings").at("enabled"), false);
}

// The unit's close stops the server, and a configure that comes after it
// starts none: no server outlives the engine.
TEST_F(RemoteAccessActions, TheCloseStopsTheServerAndNoConfigureStartsOneAfterIt) {
  start();
  ASSERT_TRUE(listening(port));
  ASSERT_TRUE(rows.hooks.shutdown);
  run(rows.hooks.shutdown());
  EXPECT_FALSE(listening(port));
  // The configure still succeeds and hands back its setting; what the close prevents is the
  // server, not the saving.
  EXPECT_EQ(act("remote-configure", settings_text(true, port)).value(), bj::parse(R"({"enabled":true})"));
  EXPECT_FALSE(listening(port));
  EXPECT_EQ(state().at("running"), false);
}

// Arguments that cannot be read are refused before the running server is touched. Settings that
// read well but cannot be served stop it first, as the next test shows.
TEST_F(RemoteAccessActions, ConfigureReadsExactlyTheFourKeysAndLeavesARunningServerAloneOtherwise) {
  start();
  const std::string fifth = R"({"enabled":true,"lan":false,"address":"","port":1,"extra":1})";
  const std::string missing = R"({"enabled":true,"lan":false,"address":""})";
  const std::string wrong_type = R"({"enabled":"yes","lan":false,"address":"","port":1})";
  // One more than 65535, the largest port.
  const std::string port_too_big = R"({"enabled":true,"lan":false,"address":"","port":65536})";
  for (const std::string& args : {fifth, missing, wrong_type, port_too_big}) {
    SCOPED_TRACE(args);
    auto answer = act("remote-configure", args);
    ASSERT_FALSE(answer);
    // The expected text comes from the strict reader itself, so the test holds the action to
    // passing it on unchanged without fixing its wording.
    EXPECT_EQ(answer.error().display(), remote::wire::read_settings_strict(bj::parse(args)).error());
    EXPECT_EQ(answer.error().kind(), CoreErrorKind::Storage);
    EXPECT_TRUE(listening(port));
    EXPECT_EQ(state().at("url"), bj::value("http://127.0.0.1:" + std::to_string(port) + "/"));
    EXPECT_EQ(state().at("settings"), bj::parse(settings_text(true, port)));
  }
}

// The old server is stopped before the new start is tried, and a failed start does not bring it
// back. The refusal carries no effect, so the stored settings remain those of the last successful
// configure.
TEST_F(RemoteAccessActions, AStartThatFailsLeavesTheServerStoppedTheSettingsUnsavedAndItsText) {
  struct Case {
    bool lan;
    const char* address;
    const char* text;
  };
  const Case cases[] = {
      {true, "", kChooseLanAddressText},
      {true, "10.0.0.1:80", kChooseLanAddressText},
      {true, "203.0.113.5", kLanAddressNotPrivateText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Each case needs a running server again, because the one before it ended with none.
    start();
    const bj::value before = state().at("settings");
    EXPECT_EQ(refusal("remote-configure", settings_text(true, port, c.lan, c.address)), c.text);
    EXPECT_FALSE(listening(port));
    const bj::object after = state();
    EXPECT_EQ(after.at("running"), false);
    EXPECT_EQ(after.at("settings"), before);
    // The state tells why, until a start succeeds.
    EXPECT_EQ(after.at("error"), c.text);
  }
  // A port another socket holds: the system's text.
  start();
  // This socket stays open and listening across the configure, so that the server's bind meets a
  // port in use.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(free_port());
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  // The wording belongs to the system, so the test asks only that there is some.
  EXPECT_FALSE(refusal("remote-configure", settings_text(true, ntohs(address.sin_port))).empty());
  ::close(holder);
  EXPECT_FALSE(listening(port));
  EXPECT_EQ(state().at("running"), false);
}

// The completed hook reads its settings from the workspace, so they are stored directly here, as
// if an earlier run had saved them. It returns no error: a failed start shows only in the state.
TEST_F(RemoteAccessActions, TheStoredSettingsStartAServerAsTheStartsLastStep) {
  const auto store = [&](const std::string& text) {
    with_workspace(*core, [&](core::WorkspaceState& workspace) { workspace.settings["remoteAccess"] = bj::parse(text); });
  };
  port = free_port();
  // Disabled: nothing listens and nothing is recorded.
  store(settings_text(false, port));
  run(rows.hooks.completed());
  EXPECT_EQ(state().at("running"), false);
  EXPECT_EQ(state().at("error"), nullptr);

  // This port is free, so the address alone causes the refusal.
  store(settings_text(true, port, true, "8.8.8.8"));
  run(rows.hooks.completed());
  EXPECT_EQ(state().at("running"), false);
  EXPECT_EQ(state().at("error"), kLanAddressNotPrivateText);

  store(settings_text(true, port));
  run(rows.hooks.completed());
  EXPECT_TRUE(listening(port));
  EXPECT_EQ(state().at("running"), true);
  EXPECT_EQ(state().at("error"), nullptr) << "a start that succeeds clears the text";

  // After the close, nothing starts.
  run(rows.hooks.shutdown());
  EXPECT_FALSE(listening(port));
  run(rows.hooks.completed());
  EXPECT_FALSE(listening(port));
}

// Configures, token issues and stops from three threads at once: each ends
// whole, and the state afterwards is the one the last of them left.
TEST_F(RemoteAccessActions, ConfigureTokenAndStopRacingLeaveOneWholeState) {
  start();
  // The threads must not use act(): it writes last_effects and the workspace settings for the
  // test, and last_effects has no lock. Results are dropped because a refusal is a valid outcome,
  // for instance a token asked for just after the stop.
  const auto action = [&](std::string_view method, std::string args) {
    return run(row_of(method).handler(bj::parse(args).as_object(), core::HostActionContext{}));
  };
  // The order of the three differs from run to run, so several rounds give different interleavings
  // a chance. A round may begin with or without a server, depending on how the last one ended.
  for (int round = 0; round < 8; ++round) {
    std::thread configuring([&] { (void)action("remote-configure", settings_text(true, port)); });
    std::thread issuing([&] { (void)action("remote-token", R"({"scopes":["chats:read"],"projectIds":["p1"]})"); });
    std::thread stopping([&] { run(stop_remote_server(*unit)); });
    configuring.join();
    issuing.join();
    stopping.join();
    // Read after all three have joined, so nothing can change between the state and the probe of
    // the port it is compared with.
    const bj::object after = state();
    EXPECT_EQ(after.at("running").as_bool(), listening(port)) << "round " << round;
    if (after.at("running").as_bool()) {
      // Every token listed is one the file holds.
      EXPECT_LE(after.at("credentials").as_array().size(), saved().size()) << "round " << round;
    }
  }
}

TEST_F(RemoteAccessActions, ATokenIsIssuedSavedListedAndLoadedAgainAtTheNextStart) {
  start();
  // The project ids come unsorted with p2 twice, and the scopes in the opposite order to the
  // listing. The view below must show p1 and p2 once each, and projects:read before chats:read.
  const bj::object issued = token(R"({"name":"Tablet","scopes":["chats:read","projects:read"],"projectIds":["p2","p1","p2"]})");
  ASSERT_EQ(issued.size(), 3u);
  const std::string id(issued.at("id").as_string());
  // A random (version 4) UUID in lower case: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_TRUE(std::regex_match(std::string(issued.at("token").as_string()), std::regex("qmx_[0-9a-f]{64}")));
  // 30 days in seconds: 30 * 24 * 60 * 60 = 2592000.
  EXPECT_EQ(issued.at("expiresIn"), 2592000);
  EXPECT_EQ(std::vector<std::string>({"id", "token", "expiresIn"}),
            [&] {
              std::vector<std::string> keys;
              for (const auto& member : issued) keys.emplace_back(member.key());
              return keys;
            }());

  const bj::array listed = credentials();
  ASSERT_EQ(listed.size(), 1u);
  const bj::object& view = listed[0].as_object();
  // The view is rebuilt without expiresAt, which depends on the clock, so the rest can be compared
  // as exact text. The expiry is checked separately below.
  EXPECT_EQ(bj::serialize(bj::object{{"id", view.at("id")},
                                     {"name", view.at("name")},
                                     {"scopes", view.at("scopes")},
                                     {"projectIds", view.at("projectIds")}}),
            R"({"id":")" + id + R"(","name":"Tablet","scopes":["projects:read","chats:read"],"projectIds":["p1","p2"]})");
  std::vector<std::string> keys;
  for (const auto& member : view) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "scopes", "projectIds", "expiresAt"}));
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // The clock is read after the token was issued, hence the tolerance of five seconds.
  EXPECT_NEAR(static_cast<double>(view.at("expiresAt").to_number<std::int64_t>()), now + 2592000.0, 5.0);

  ASSERT_EQ(saved().size(), 1u);
  EXPECT_EQ(saved()[0].principal.credential_id.hyphenated(), id);

  // Restarted, the server holds the saved token again.
  ASSERT_TRUE(act("remote-configure", settings_text(true, port)));
  // The restart made a new server, so the token can only have come from the file.
  ASSERT_EQ(credentials().size(), 1u);
  EXPECT_EQ(credentials()[0].at("id"), bj::value(id));
}

// A name that is missing or not text becomes "Phone", while a given text is kept as it is, spaces
// included, and an empty one is refused. Missing and null project ids get the same refusal.
TEST_F(RemoteAccessActions, TheTokenRequestIsReadAndCheckedInItsOrder) {
  start();
  const std::string invalid = "invalid_input (400 Bad Request)";
  struct Case {
    const char* args;
    std::string expected;  ///< the refusal; empty: issued
    const char* name = "";  ///< the issued credential's name
  };
  const Case cases[] = {
      {R"({"scopes":["pet:read"],"projectIds":[]})", "", "Phone"},
      {R"({"name":42,"scopes":["pet:read"],"projectIds":[]})", "", "Phone"},
      {R"({"name":" Desk ","scopes":["pet:read"],"projectIds":[]})", "", " Desk "},
      {R"({"name":"","scopes":["pet:read"],"projectIds":[]})", invalid},
      {R"({"scopes":["chats:read"],"projectIds":[]})", invalid},
      {R"({"scopes":["chats:read"]})", remote::wire::read_project_list(nullptr).error()},
      {R"({"scopes":["chats:read"],"projectIds":null})", remote::wire::read_project_list(nullptr).error()},
      {R"({"projectIds":["p1"]})", remote::wire::read_scope_list(nullptr).error()},
      // The project ids are read before the scopes.
      {R"({"scopes":7,"projectIds":7})", remote::wire::read_project_list(&kSeven).error()},
      {R"({"scopes":["chats:read"],"projectIds":["p1","p9"]})", kProjectGoneText},
  };
  // The cases share one server, so the tokens issued add up, and the counts at the end also show
  // that no refused request left one behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto answer = act("remote-token", c.args);
    if (c.expected.empty()) {
      ASSERT_TRUE(answer) << answer.error().display();
      const bj::array listed = credentials();
      // Looked up by id because the list also holds the tokens of earlier cases, and its order is
      // not part of this test.
      const auto found = std::find_if(listed.begin(), listed.end(),
                                      [&](const bj::value& entry) { return entry.at("id") == answer->at("id"); });
      ASSERT_NE(found, listed.end());
      EXPECT_EQ(found->at("name"), bj::value(c.name));
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().display(), c.expected);
    }
  }
  // The three names issued, nothing more, in the file as in the state.
  EXPECT_EQ(credentials().size(), 3u);
  EXPECT_EQ(saved().size(), 3u);
}

TEST_F(RemoteAccessActions, TheTablesLimitTokensAndPairings) {
  start();
  // The tables are filled through the server's own state, which skips a save of the token file for
  // each entry. The server exists here because start() has just succeeded.
  remote::RemoteAuthState& auth = unit->server->auth();
  std::vector<remote::Uuid> ids;
  for (std::size_t i = 0; i < remote::kMaxCredentials; ++i) {
    ids.push_back(auth.issue_token("Phone", {remote::Scope::PetRead}, {}, remote::kTokenLifetime).value().id);
  }
  const std::string capacity = "capacity (503 Service Unavailable)";
  const std::string args = R"({"scopes":["chats:read"],"projectIds":["p1"]})";
  EXPECT_EQ(refusal("remote-token", args), capacity);
  // No code is armed yet, so it is the full credential table that refuses the pairing.
  EXPECT_EQ(refusal("remote-pair", args), capacity);

  // 255 credentials and 128 armed codes: no more pairings, one more token.
  ASSERT_TRUE(auth.revoke_credential(ids.back()));
  for (std::size_t i = 0; i < remote::kMaxPairings; ++i) {
    ASSERT_TRUE(auth.arm_pairing("Phone", remote::kPairingWindow, remote::kSessionLifetime, {remote::Scope::PetRead}, {}));
  }
  EXPECT_EQ(refusal("remote-pair", args), capacity);
  EXPECT_TRUE(act("remote-token", args));
  // The token just issued took the last free place, which brings the table back to 256.
  EXPECT_EQ(refusal("remote-token", args), capacity);
}

TEST_F(RemoteAccessActions, APairingCodeIsArmedInMemoryAndRevokedByItsId) {
  start();
  const bj::object first = act("remote-pair", R"({"scopes":["chats:read"],"projectIds":["p1"]})").value().as_object();
  const bj::object second = act("remote-pair", R"({"scopes":["pet:read"],"projectIds":[]})").value().as_object();
  for (const bj::object& armed : {first, second}) {
    EXPECT_TRUE(std::regex_match(std::string(armed.at("code").as_string()), std::regex("[0-9]{8}")));
    // Five minutes, in seconds.
    EXPECT_EQ(armed.at("expiresIn"), 300);
    ASSERT_TRUE(remote::Uuid::parse(armed.at("id").as_string()));
  }
  EXPECT_NE(first.at("code"), second.at("code"));
  // Pairings are neither listed nor saved.
  EXPECT_EQ(credentials(), bj::array());
  EXPECT_FALSE(std::filesystem::exists(data / std::string(remote::kTokenFileName)));

  const std::string revoke = R"({"id":")" + std::string(first.at("id").as_string()) + "\"}";
  EXPECT_EQ(act("remote-revoke", revoke).value(), bj::parse(R"({"revoked":true})"));
  // The first revoke removed the code, so the same id now matches nothing. That is answered with
  // false, not refused.
  EXPECT_EQ(act("remote-revoke", revoke).value(), bj::parse(R"({"revoked":false})"));
}

TEST_F(RemoteAccessActions, RevokeReadsTheIdWithdrawsTheTokenAndRewritesTheFileEvenWhenNothingMatched) {
  start();
  const bj::object kept = token();
  const bj::object gone = token();
  // A missing id and one that is not text get the same refusal; text that is no UUID gets the
  // reader's own message instead.
  EXPECT_EQ(refusal("remote-revoke", "{}"), kChooseCredentialText);
  EXPECT_EQ(refusal("remote-revoke", R"({"id":5})"), kChooseCredentialText);
  EXPECT_EQ(refusal("remote-revoke", R"({"id":"nope"})"), remote::wire::read_uuid_text("nope").error());

  // Any UUID form names the credential.
  std::string braced = "{" + std::string(gone.at("id").as_string()) + "}";
  // Braces and capitals together: the id must be compared as a UUID, not as the text it was issued
  // in.
  std::transform(braced.begin(), braced.end(), braced.begin(), ::toupper);
  EXPECT_EQ(act("remote-revoke", R"({"id":")" + braced + "\"}").value(), bj::parse(R"({"revoked":true})"));
  ASSERT_EQ(credentials().size(), 1u);
  EXPECT_EQ(credentials()[0].at("id"), kept.at("id"));
  ASSERT_EQ(saved().size(), 1u);

  // With the file gone, finding it again afterwards proves that the revoke wrote it although the
  // id matched nothing.
  std::filesystem::remove(data / std::string(remote::kTokenFileName));
  EXPECT_EQ(act("remote-revoke", R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e"})").value(),
            bj::parse(R"({"revoked":false})"));
  // The rewritten file holds the tokens that are live, not just what the revoke changed.
  ASSERT_EQ(saved().size(), 1u);
  EXPECT_EQ(bj::value(saved()[0].principal.credential_id.hyphenated()), kept.at("id"));
}

// The two actions treat a failed save differently. A token that could not be saved is taken back,
// so nobody holds one that the next start would not know; a revocation stays in force in the
// running server although the action reports the failure.
TEST_F(RemoteAccessActions, AFailedSaveWithdrawsANewTokenAndKeepsARevocation) {
  start();
  const bj::object kept = token();
  // Set after the first token so that one good save is on disk to compare with.
  saves->failing = true;
  auto refused = act("remote-token", R"({"scopes":["pet:read"],"projectIds":[]})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), kSaveRefusedText);
  EXPECT_EQ(refused.error().kind(), CoreErrorKind::Storage);
  ASSERT_EQ(credentials().size(), 1u);
  // Checked in the server's table as well as in the listing: the refused token must not be left
  // live there.
  EXPECT_EQ(unit->server->auth().collect_live_tokens().size(), 1u);

  const std::string revoke = R"({"id":")" + std::string(kept.at("id").as_string()) + "\"}";
  EXPECT_EQ(refusal("remote-revoke", revoke), kSaveRefusedText);
  // The credential is gone from the running server even though the action was refused.
  EXPECT_EQ(credentials(), bj::array());
  // The file still holds what the last good save wrote.
  EXPECT_EQ(saved().size(), 1u);
}

TEST_F(RemoteAccessActions, AnotherRemoteNameIsRefusedOnlyAfterEveryCheck) {
  start();
  // These arguments would do for a token, so the name is the one thing left to refuse.
  EXPECT_EQ(refusal("remote-frobnicate", R"({"scopes":["chats:read"],"projectIds":["p1"]})"), kUnknownActionText);
  EXPECT_EQ(refusal("remote-frobnicate", R"({"scopes":["chats:read"],"projectIds":["p9"]})"), kProjectGoneText);
  EXPECT_EQ(refusal("remote-frobnicate", R"({"scopes":["chats:read"]})"),
            remote::wire::read_project_list(nullptr).error());
  // The bare prefix gets the same refusal. Under remote-token these arguments give invalid_input,
  // because chats:read needs a project; that check belongs to issuing and is not reached for an
  // unknown name.
  EXPECT_EQ(refusal("remote-", R"({"scopes":["chats:read"],"projectIds":[]})"), kUnknownActionText);
}

TEST_F(RemoteAccessActions, TheCloseStopsTheServer) {
  start();
  ASSERT_TRUE(rows.hooks.shutdown);
  // TearDown stops the server once more after this, so the close must leave the unit in a state
  // that allows it.
  run(rows.hooks.shutdown());
  EXPECT_FALSE(listening(port));
  EXPECT_EQ(state().at("running"), false);
}

}  // namespace remote_access_actions_test
}  // namespace brackmoor::engine::remote_access_unit
