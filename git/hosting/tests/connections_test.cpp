/*
 * Runs connecting to and removing a Git provider against a scripted local TLS server, with
 * settings and tokens held in memory doubles. The fixture's provider() starts the server and
 * builds the service around the current doubles, and connect() then feeds JSON arguments through
 * parsing and the real connect path and returns "ok" or the error sentence. Tests script a failure
 * or a cancellation on a double and afterwards check what was left in it, so the undo steps are
 * tested as well as the answers. Doubles must be replaced before provider() runs, because the
 * service keeps the pointers it was given then.
 */
#include "git/hosting/connections.h"

#include "common/async/tests/support/async_test_support.h"
#include "common/http/http_client.h"
#include "git/hosting/provider_api.h"
#include "git/process/tests/support/git_test_support.h"
#include "tests/fakes/fake_model_server.h"

#include <boost/json/parse.hpp>

#include <unistd.h>

namespace brackmoor::git {
namespace {

namespace fs = std::filesystem;
using brackmoor::testing::FakeModelServer;
using common::async::CancellationToken;
using common::async::Task;

/// Settings in memory; every save recorded, failing on demand.
class RecordingSettings final : public GitSettingsHost {
 public:
  GitSettings settings;
  std::vector<GitSettings> saves;
  // Compared with the number of saves recorded so far: 0 fails the first save, and -1 matches
  // none.
  int failing_save = -1;  ///< the index of the one save that fails
  std::function<void()> during_save;
  Task<GitResult<GitSettings>> load_settings() override { co_return settings; }
  // A refused save is still recorded in saves but leaves settings untouched, so a test can tell an
  // attempt from a change.
  Task<GitStatus> save_settings(GitSettings next) override {
    // The hook runs before the save is recorded, so during the first save it still sees an empty
    // list.
    if (during_save) during_save();
    const bool fails = static_cast<int>(saves.size()) == failing_save;
    saves.push_back(next);
    if (fails || next.providers.size() > 16) co_return git_failure("Remove a Git connection before adding another.");
    settings = std::move(next);
    co_return GitStatus{};
  }
  Task<GitStatus> set_project_provider(std::string, std::optional<std::string>) override { co_return GitStatus{}; }
  Task<GitStatus> unlink_provider_projects(std::string) override { co_return GitStatus{}; }
  // Goes through save_settings, so a save made while removing a connection is recorded and can
  // fail like the others; the owner to unlink is ignored.
  Task<GitStatus> save_settings_unlinking(GitSettings next, std::string) override {
    co_return co_await save_settings(std::move(next));
  }
  Task<GitResult<bj::object>> add_provider_project(std::string, std::string, std::string) override {
    co_return bj::object{};
  }
};

/// Tokens by owner, with the store's answers scripted.
class RecordingTokens final : public GitCredentialStore {
 public:
  std::map<std::string, std::string> tokens;
  std::vector<std::string> calls;
  bool fail_store = false;
  bool fail_forget = false;    ///< forgetting leaves the token
  // Takes effect only for an owner that has a token; a missing one still reads as empty.
  bool read_other = false;     ///< reads answer another token
  bool fail_reads = false;
  std::function<void()> during_store;
  Task<GitResult<std::optional<std::string>>> read_token(std::string owner) override {
    calls.push_back("read " + owner);
    if (fail_reads) co_return git_failure("no");
    auto found = tokens.find(owner);
    if (found == tokens.end()) co_return std::optional<std::string>();
    co_return std::optional<std::string>(read_other ? "other" : found->second);
  }
  Task<GitResult<std::optional<std::string>>> store_token(std::string owner, std::string token) override {
    calls.push_back("store " + owner + " " + token);
    // The hook does not stop the store: a cancellation raised here still leaves the new token
    // written, which the caller then has to undo.
    if (during_store) during_store();
    if (fail_store) co_return git_failure("disk full");
    tokens[owner] = token;
    // The sealed text is derived from the token, so a test can tell from encrypted_key which token
    // was stored: "good" gives "sealed:good".
    co_return std::optional<std::string>("sealed:" + token);
  }
  void forget_token(std::string_view owner) override {
    // The call is recorded even when fail_forget keeps the token in place.
    calls.push_back("forget " + std::string(owner));
    if (!fail_forget) tokens.erase(std::string(owner));
  }
  bool has_token(std::string_view owner, const std::optional<std::string>& key) override {
    // A non-empty sealed key counts on its own, without a token in the map.
    return (key && !key->empty()) || tokens.contains(std::string(owner));
  }
  std::string storage_label() override { return "OS-protected"; }
};

// Each test starts with fresh doubles; the certificates are made once for the suite and shared by
// the servers it starts.
class Connections : public common::async::testing::AsyncTest {
 public:
  static void SetUpTestSuite() {
    certs = new brackmoor::testing::TrustedTestCertificates("brackmoor-connect-tls");
  }
  static void TearDownTestSuite() {
    delete certs;
  }

  /// A provider that accepts `answers` verifications of "good".
  void provider(int answers) {
    bj::array steps;
    for (int i = 0; i < answers; ++i) {
      // A step matches the credential exactly, so a token that was not trimmed or was sent under
      // another scheme would not verify. The login "ada" becomes the connection's account.
      steps.push_back(bj::object{
          {"expect", bj::object{{"method", "GET"}, {"path", "/user"},
                                {"headers", bj::object{{"authorization", "Bearer good"}}}}},
          {"reply", bj::object{{"json", bj::object{{"login", "ada"}}}}}});
    }
    brackmoor::testing::FakeServerOptions options;
    options.tls_dir = certs->dir();
    auto started = FakeModelServer::start(bj::object{{"steps", std::move(steps)}}, options);
    ASSERT_TRUE(started) << started.error();
    fake.emplace(std::move(*started));
    WebHosts hosts;
    // Points the github kind, which the connecting tests use, at the local server instead of the
    // public API.
    hosts.api[0] = fake->base_url();
    GitServiceParts parts;
    parts.settings = settings;
    parts.credentials = tokens;
    parts.transport = *common::http::Client::create();
    // The id and the clock are fixed so that tests can name the results: the new connection's id
    // is "git-" followed by this text.
    parts.new_id = [] { return std::string("5d0c1e5a-0000-4000-8000-000000000001"); };
    parts.now = [] { return std::string("2026-02-03T04:05:06.789Z"); };
    parts.web_hosts = hosts;
    service = build_git_service(std::move(parts));
  }

  std::string connect(const char* arguments, CancellationToken cancel = {}) {
    bj::value args = boost::json::parse(arguments);
    auto input = parse_connection_input(args);
    if (!input) return input.error();
    auto state = run(connect_provider(*service, std::move(*input), std::move(cancel),
                                      ConnectBounds{.store = std::chrono::seconds(5), .save = std::chrono::seconds(5)}));
    return state ? "ok" : state.error().display();
  }

  // The kind keeps its default, which is why a github connect may replace this entry and a gitlab
  // one is refused. The old name lets a test see whether the entry was restored.
  ProviderConnection saved(std::string id, std::optional<std::string> key) {
    ProviderConnection connection;
    connection.id = std::move(id);
    connection.name = "Old";
    connection.email = "old@example.invalid";
    connection.verified_at = "2025-01-01T00:00:00.000Z";
    connection.encrypted_key = std::move(key);
    return connection;
  }

  static brackmoor::testing::TrustedTestCertificates* certs;
  std::shared_ptr<RecordingSettings> settings = std::make_shared<RecordingSettings>();
  std::shared_ptr<RecordingTokens> tokens = std::make_shared<RecordingTokens>();
  // Declared before service, so it is destroyed after it and the server outlives its client.
  std::optional<FakeModelServer> fake;
  GitServiceHandle service;
};

brackmoor::testing::TrustedTestCertificates* Connections::certs = nullptr;

// The first row is wrong in three fields and gets the token's sentence, so the token is checked
// first. "GitHub" is refused because kinds match by exact case, and null fields and an empty id
// pass as not given.
TEST(ConnectionInputs, ParseOrder) {
  const struct {
    const char* arguments;
    std::string expected;
  } cases[] = {
      {R"({"token":3,"kind":"GitHub","id":4})", kEnterValidTokenText},
      {R"({"kind":3,"id":4})", kConnectionDetailsText},
      {R"({"kind":"GitHub"})", kChooseProviderText},
      {R"({"kind":"github","name":5})", kConnectionDetailsText},
      {R"({"kind":"github","workspace":[]})", kConnectionDetailsText},
      {R"([1])", kChooseProviderText},
      {R"({"kind":"azure","id":"","token":null,"name":null})", "ok"},
  };
  for (const auto& c : cases) {
    bj::value args = boost::json::parse(c.arguments);
    auto input = parse_connection_input(args);
    EXPECT_EQ(input ? std::string("ok") : input.error(), c.expected) << c.arguments;
  }
  bj::value args = boost::json::parse(R"({"kind":"github","token":"t","id":""})");
  auto input = parse_connection_input(args);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->token, "t");
  EXPECT_EQ(input->id, std::nullopt);
  // Parsing takes the token out of the arguments, so the caller's JSON no longer carries it.
  EXPECT_FALSE(args.get_object().contains("token"));
}

TEST_F(Connections, ANewConnectionIsStoredSavedAtTheEndAndLeavesGitOff) {
  provider(1);
  // An entry that is already there shows that the new one is appended: back() is the new
  // connection and not this one.
  settings->settings.providers.push_back(saved("git-old", "sealed:old"));
  tokens->tokens["git-old"] = "old";
  EXPECT_EQ(connect(R"({"kind":"github","token":" good "})"), "ok");
  ASSERT_EQ(settings->saves.size(), 1u);
  const auto& made = settings->settings.providers.back();
  EXPECT_EQ(made.id, "git-5d0c1e5a-0000-4000-8000-000000000001");
  EXPECT_EQ(made.name, "GitHub");
  EXPECT_EQ(made.account, "ada");
  EXPECT_EQ(made.verified_at, "2026-02-03T04:05:06.789Z");
  EXPECT_EQ(made.encrypted_key, "sealed:good");
  EXPECT_FALSE(settings->settings.enabled);
  EXPECT_EQ(tokens->tokens.at(made.id), "good");
}

// The first three rows follow the order of the phases: store, read back, save. In the last one the
// save fails and the token cannot be forgotten either, so the answer changes to the restore
// sentence and the token stays behind.
TEST_F(Connections, EachPhaseFailureIsUndone) {
  const struct {
    const char* label;
    std::function<void(Connections&)> arrange;
    std::string expected;
    bool token_kept;  ///< the new token is still stored afterwards
  } cases[] = {
      {"store fails", [](Connections& t) { t.tokens->fail_store = true; }, kSaveCredentialsText, false},
      {"read back differs", [](Connections& t) { t.tokens->read_other = true; }, kRetainTokenText, false},
      {"save fails", [](Connections& t) { t.settings->failing_save = 0; }, kSaveSettingsText, false},
      {"undo cannot forget",
       [](Connections& t) {
         t.settings->failing_save = 0;
         t.tokens->fail_forget = true;
       },
       kRestoreText, true},
  };
  for (const auto& c : cases) {
    // The service from the previous row holds the previous doubles, so these are replaced first
    // and provider() then builds a new service around them.
    settings = std::make_shared<RecordingSettings>();
    tokens = std::make_shared<RecordingTokens>();
    fake.reset();
    provider(1);
    c.arrange(*this);
    EXPECT_EQ(connect(R"({"kind":"github","token":"good"})"), c.expected) << c.label;
    EXPECT_TRUE(settings->settings.providers.empty()) << c.label;
    EXPECT_EQ(tokens->tokens.contains("git-5d0c1e5a-0000-4000-8000-000000000001"), c.token_kept) << c.label;
  }
}

// Replaces the token of an existing connection, so the undo has to put "old" back and not merely
// forget "good".
TEST_F(Connections, CancellationWhileTheStoreAndWhileTheSaveRun) {
  for (const bool during_store : {true, false}) {
    settings = std::make_shared<RecordingSettings>();
    tokens = std::make_shared<RecordingTokens>();
    fake.reset();
    provider(1);
    settings->settings.providers.push_back(saved("git-old", "sealed:old"));
    tokens->tokens["git-old"] = "old";
    CancellationToken cancel;
    if (during_store) {
      // The captured copy shares its state with the token passed to connect, so cancelling it here
      // cancels the running call.
      tokens->during_store = [cancel] { cancel.cancel(); };
    } else {
      settings->during_save = [this, cancel] {
        // Cancels during the first save alone. The second save is the one that restores the
        // settings, and it must not trip the hook again.
        if (settings->saves.empty()) cancel.cancel();
      };
    }
    EXPECT_EQ(connect(R"({"kind":"github","id":"git-old","token":"good"})", cancel), kGitCancelledText);
    // The previous token is back and the settings are as they were loaded.
    EXPECT_EQ(tokens->tokens.at("git-old"), "old");
    EXPECT_EQ(settings->settings.providers.at(0).name, "Old");
    // Cancelled during the store, no save is reached. Cancelled during the save, the new settings
    // were already written, so a second save brings the old ones back: 2 in total.
    EXPECT_EQ(settings->saves.size(), during_store ? 0u : 2u);
  }
}

TEST_F(Connections, RefusalsBeforeAnythingIsStored) {
  // No verification is scripted, since these cases are refused without a successful one.
  provider(0);
  // The entry has a sealed key but the store holds no token for it, so the previous token could
  // not be put back after a failure and the replacement is refused.
  settings->settings.providers.push_back(saved("git-old", "sealed:unreadable"));
  // The dot makes the id invalid, and it is refused as such although an entry with that id is
  // saved.
  settings->settings.providers.push_back(saved("git.dot", std::nullopt));
  const struct {
    const char* arguments;
    std::string expected;
  } cases[] = {
      {R"({"kind":"github","id":"git-old","token":"good"})", kReplaceCredentialText},
      {R"({"kind":"gitlab","id":"git-old","token":"good"})", kProviderChangeText},
      {R"({"kind":"github","id":"git.dot","token":"good"})", kConnectionIdText},
      {R"({"kind":"github","id":"nope","token":"good"})", kConnectionNotFoundText},
      {R"({"kind":"github","name":"","token":"good"})", "Enter a valid connection name."},
      {R"({"kind":"github","token":"   "})", kEnterValidTokenText},
      {R"({"kind":"azure","token":"good"})", "Enter your Azure DevOps organization name."},
  };
  for (const auto& c : cases) EXPECT_EQ(connect(c.arguments), c.expected) << c.arguments;
  EXPECT_TRUE(settings->saves.empty());
  EXPECT_TRUE(tokens->tokens.empty());
}

// With 16 saved, the new one makes 17, which the settings double refuses. The answer is the
// sentence for a failed save, and the new token is gone again.
TEST_F(Connections, SixteenSavedConnectionsRefuseTheSeventeenth) {
  provider(1);
  for (int i = 0; i < 16; ++i) {
    settings->settings.providers.push_back(saved("git-" + std::to_string(i), "sealed:x"));
  }
  EXPECT_EQ(connect(R"({"kind":"github","token":"good"})"), kSaveSettingsText);
  EXPECT_EQ(tokens->tokens.size(), 0u);
  EXPECT_EQ(settings->settings.providers.size(), 16u);
}

TEST_F(Connections, TwoConnectsAtOnceAndRemoval) {
  // One verification is scripted for two connects: the one refused for the held lock must not use
  // it up, or the second would fail.
  provider(1);
  auto held = service->settings_lock.try_acquire();
  EXPECT_EQ(connect(R"({"kind":"github","token":"good"})"), kWaitForSettingsText);
  held.reset();
  EXPECT_EQ(connect(R"({"kind":"github","token":"good"})"), "ok");
  // Connecting leaves Git off, so it is switched on here to show that removing the last connection
  // switches it off.
  settings->settings.enabled = true;
  const std::string id = settings->settings.providers.at(0).id;
  EXPECT_EQ(run(remove_connection(*service, "")).error().text, kConnectionNotFoundText);
  auto state = run(remove_connection(*service, id));
  ASSERT_TRUE(state);
  EXPECT_FALSE(settings->settings.enabled);
  EXPECT_FALSE(tokens->tokens.contains(id));
  EXPECT_EQ((*state)["providers"].as_array().size(), 0u);
}

TEST(ConnectionViews, NoKeyAndHasKeyLast) {
  RecordingTokens tokens;
  ProviderConnection connection;
  connection.id = "git-1";
  connection.encrypted_key = "sealed";
  // Extra members come out sorted by key and not in insertion order: "last" precedes "later", and
  // hasKey follows both.
  connection.extra["later"] = 1;
  connection.extra["last"] = 2;
  auto view = public_connection_view(connection, tokens);
  EXPECT_FALSE(view.contains("encryptedKey"));
  std::vector<std::string> keys;
  for (const auto& member : view) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "name", "email", "username", "organization", "workspace",
                                            "account", "verifiedAt", "last", "later", "hasKey"}));
  EXPECT_TRUE(view["hasKey"].as_bool());
  // With neither a sealed key nor a stored token, hasKey turns false but is still present.
  connection.encrypted_key.reset();
  EXPECT_FALSE(public_connection_view(connection, tokens)["hasKey"].as_bool());
}

}  // namespace
}  // namespace brackmoor::git
