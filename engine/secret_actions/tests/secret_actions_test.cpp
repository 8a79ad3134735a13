// The saved-secret actions over a real vault, a real core and the strict
// TLS fake: the checks and what the user is shown, an approved HTTPS
// request and its redacted answer, the refusals before anything is sent,
// the check after the approval, the desktop's connection test, and the
// service's permits, stop and close.
#include "app-core/core/chat_context.h"
#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"
#include "engine/secret_actions/secret_action_checks.h"
#include "engine/secret_actions/secret_action_execution.h"
#include "engine/secret_actions/secret_actions_unit.h"
#include "engine/secret_actions/secret_transfer.h"
#include "services/credentials/tests/support/credential_test_support.h"
#include "tests/fakes/fake_model_server.h"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace brackmoor::engine::secret_actions_unit {
// A namespace of its own: the engine's test files are compiled in batches.
namespace secret_actions_test {

namespace fs = std::filesystem;
using brackmoor::testing::FakeModelServer;
using brackmoor::testing::FakeServerOptions;
using common::async::CancellationToken;
using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::start_here;

// The fixed time handed to both the privacy lock and the vault service, so no result depends on
// when the tests run.
constexpr std::int64_t kClock = 1'766'138'400'000;
// Saved as the password of the API entry, then looked for in what the user is shown and in the
// header the server received.
constexpr std::string_view kToken = "tok-51c9e2";

bj::value parsed(std::string_view text) { return boost::json::parse(text); }

// Turns success and failure alike into one text, so a test that expects a refusal prints the whole
// result when the action went through.
std::string outcome_text(const Result<bj::object>& outcome) {
  return outcome ? common::json::to_string(bj::value(*outcome)) : outcome.error().display();
}

// Records each request and answers as told, after running `during` (what
// changes while the user looks at the request).
class ScriptedRequester final : public core::ApprovalRequester {
 public:
  // The request is recorded before `during` runs, so a test that waits on the size of `requests`
  // knows the action has reached its approval. With `hold` set the answer comes only after the
  // cancel handle fires, and is then a refusal; otherwise `approve` decides. Nothing here shows
  // the request to anyone, so `during` is the one point where a test can act between the first
  // checks and the answer.
  Task<bool> request_approval(bj::object request, core::CancelHandle cancel) override {
    requests.push_back(std::move(request));
    if (during) during();
    if (hold) {
      co_await core::wait_cancelled(cancel);
      co_return false;
    }
    co_return approve;
  }
  bool approve = true;
  bool hold = false;
  std::function<void()> during;
  std::vector<bj::object> requests;
};

// Gives each test its own folder, workspace, core, lock, vault and service, wired together as the
// actions expect. The certificates are the one thing the tests share. A test usually starts a fake
// server, saves an entry that points at its port and runs an action through act(), or through
// call_in() when it needs its own cancellation scope.
class SecretActions : public core::testing::CoreTest {
 public:
  static void SetUpTestSuite() { certs = new brackmoor::testing::TrustedTestCertificates("brackmoor-secret-actions"); }
  static void TearDownTestSuite() { delete certs; }

 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run side by side out of each
    // other's folders. A folder left by an earlier run under the same name is removed first.
    scratch = fs::temp_directory_path() / ("brackmoor-secret-actions-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(scratch);
    fs::create_directories(scratch / "project");
    fs::create_directories(scratch / "data");
    // The canonical spelling matters where the temporary folder is reached through a link: the
    // path is later compared as text with the one in the approval request.
    project = fs::canonical(scratch / "project").string();
    // Both chats belong to p1 and differ only in their access. p2 has no chat; it is there to hold
    // entries that actions in p1 must not find. The path of p1 is known only at run time, so it is
    // filled in after parsing.
    bj::object workspace = parsed(R"({
      "projects": [{"id": "p1", "name": "P", "access": "workspace"},
                   {"id": "p2", "name": "Q", "path": "/src/q", "access": "full"}],
      "chats": [{"id": "ask", "projectId": "p1", "access": "ask"},
                {"id": "read", "projectId": "p1", "access": "read"}]
    })")
                               .as_object();
    workspace["projects"].as_array()[0].as_object()["path"] = project;
    // Has to come before open(): the core takes its projects and chats from the saved workspace.
    write_workspace(workspace);
    core = open();
    lock = std::make_shared<services::PrivacyLock>(
        scratch / "data" / "app-lock.json", [] { return kClock; }, runtime.blocking_pool(), std::nullopt, 0);
    // The vault and the action service share one lock, so locking through it is seen by both. The
    // callback for an older key only fails, which means the vault has to work with the key given
    // here.
    vaults = std::make_shared<services::VaultService>(
        scratch / "data", services::testing::make_key(5),
        []() -> Task<Result<common::crypto::SecretBytes>> {
          co_return std::unexpected(common::CoreError::service("no legacy key here"));
        },
        lock, runtime.blocking_pool(), [] { return kClock; });
    service = start_secret_actions(vaults, lock, core->handle_cell).value();
    vault = run(services::with_secrets_vault(vaults, CancellationToken())).value();
  }
  void TearDown() override { fs::remove_all(scratch); }

  /// The strict fake over TLS with these steps.
  static FakeModelServer serve(bj::array steps) {
    // A server that does not start throws, so the test ends with the server's own error and not
    // with a confusing failure to connect.
    FakeServerOptions options;
    options.tls_dir = certs->dir();
    options.certificate = "server";
    auto started = FakeModelServer::start(bj::object{{"steps", std::move(steps)}}, options);
    if (!started) throw std::runtime_error(started.error());
    return std::move(*started);
  }
  static bj::object step(std::string_view method, std::string_view path, std::string_view body) {
    return bj::object{
        {"expect", bj::object{{"method", method}, {"path", path}}},
        {"reply",
         bj::object{{"status", 200}, {"body", body}, {"headers", bj::object{{"content-type", "application/json"}}}}}};
  }

  /// Saves an entry of `project_id`; its id.
  std::string save(std::string_view project_id, const bj::value& entry) {
    // An entry without an "id" is a new one; with the id of a saved entry, the call changes only
    // the members it gives, which is how the tests alter a password or host alone. A failed save
    // is recorded as a test failure and gives an empty id, since a helper that returns a value
    // cannot use ASSERT.
    auto saved = services::save_vault_entry(*vault, project_id, entry);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().text());
    return saved ? std::string(saved->at("id").as_string()) : std::string();
  }
  std::string save_api(std::uint16_t port) {
    // No authType is given, and the tests that reach the server still expect the password as a
    // bearer token. The host is a name and not an address, while the port is that of the test's
    // own server.
    bj::object entry{{"tag", "api"},       {"type", "https"}, {"host", "localhost"}, {"port", port},
                     {"basePath", "/v1/"}, {"username", ""},  {"password", kToken}};
    return save("p1", entry);
  }

  SecretActionCall call_in(std::string_view chat, bj::value arguments, std::shared_ptr<core::ApprovalRequester> asks,
                           CancellationToken cancel = CancellationToken()) {
    // The access is derived from the chat's name and has to agree with the workspace written in
    // SetUp, because the action compares the two again after the approval. The entry id stays
    // empty, so the entry is found by the tag in the arguments, as for a call by a model.
    return SecretActionCall{.project_id = "p1",
                            .project_path = project,
                            .access = chat == "read" ? "read" : "ask",
                            .chat_id = std::string(chat),
                            .entry_id = std::nullopt,
                            .arguments = std::move(arguments),
                            .service = service,
                            .cancel = std::move(cancel),
                            .approval = std::move(asks)};
  }
  Result<bj::object> act(std::string_view chat, std::string_view arguments,
                         std::shared_ptr<core::ApprovalRequester> asks) {
    return run(execute_secret_action(call_in(chat, parsed(arguments), std::move(asks))));
  }
  Result<bj::value> vault_test(bj::object args, std::optional<std::string> project_id = "p1") {
    core::HostActionContext context;
    // Without a project id the context's project stays unset, as when the desktop has no project
    // open.
    if (project_id) context.project = core::ChatProject{.id = *project_id, .name = "P", .root = project};
    context.scope = CancellationToken();
    auto outcome = run(vault_test_action(service, std::move(args), std::move(context)));
    if (!outcome) return std::unexpected(outcome.error());
    return outcome->value;
  }

  static brackmoor::testing::TrustedTestCertificates* certs;
  fs::path scratch;
  std::string project;
  std::shared_ptr<core::AppCore> core;
  std::shared_ptr<services::PrivacyLock> lock;
  services::VaultServiceHandle vaults;
  services::SecretsVaultHandle vault;
  SecretActionServiceHandle service;
};

brackmoor::testing::TrustedTestCertificates* SecretActions::certs = nullptr;

// Runs the checks alone, on parsed entries, with no vault, server or approval. A refusal here is
// therefore known to come from the arguments, the entry and the access.
TEST(SecretActionChecks, RefuseInTheirOrderAndPlanWhatPasses) {
  const bj::value sftp =
      parsed(R"({"tag":"files","type":"sftp","host":"h","port":22,"basePath":"/base","password":"pw"})");
  const bj::value ssh = parsed(R"({"tag":"box","type":"ssh","host":"h","port":22,"password":"pw"})");
  const bj::value https =
      parsed(R"({"tag":"api","type":"https","host":"api.example","port":443,"basePath":"/v1/","authType":"bearer",)"
             R"("password":"tok"})");
  // Exactly the largest body that passes, 1,048,576 bytes; the row with one "x" added is refused.
  const std::string mebibyte(1'048'576, 'b');
  struct Case {
    const bj::value& entry;
    std::string arguments;
    std::string_view access;
    std::string_view refusal;  // empty: the checks pass
  };
  // Several rows break a rule in a way that could be reported differently, and so fix which
  // sentence is given. An operation of 7 counts as unsupported, and a body of 5 or null is refused
  // as too large, because a body that is present has to be a text. The number limits are checked
  // even for a plain SSH test, which transfers nothing.
  const Case cases[] = {
      {sftp, R"({"tag":"files","operation":"exec","command":"ls"})", "full", kUnsupportedOperationText},
      {https, R"({"tag":"api","operation":"list"})", "full", kUnsupportedOperationText},
      {ssh, R"({"tag":"box","operation":"download","localPath":"a"})", "full", kUnsupportedOperationText},
      {ssh, R"({"tag":"box","operation":7})", "full", kUnsupportedOperationText},
      {ssh, R"({"tag":"box","operation":"test"})", "owner", kInvalidAccessText},
      {ssh, R"({"tag":"box","operation":"exec","command":"ls"})", "read", kReadOnlySecretsText},
      {sftp, R"({"tag":"files","operation":"download","localPath":"a"})", "read", kReadOnlySecretsText},
      {sftp, R"({"tag":"files","operation":"list"})", "read", ""},
      {https, R"({"tag":"api","operation":"request","body":5})", "ask", kBodyTooLargeText},
      {https, R"({"tag":"api","operation":"request","body":null})", "ask", kBodyTooLargeText},
      {https, R"({"tag":"api","operation":"request","method":"POST","body":")" + mebibyte + R"("})", "ask", ""},
      {https, R"({"tag":"api","operation":"request","method":"POST","body":")" + mebibyte + R"(x"})", "ask",
       kBodyTooLargeText},
      {https, R"({"tag":"api","operation":"test","body":"x"})", "ask", kBodyNotAcceptedText},
      {ssh, R"({"tag":"box","operation":"exec"})", "ask", kCommandRefusedText},
      {ssh, R"({"tag":"box","operation":"exec","command":"  "})", "ask", kCommandRefusedText},
      {ssh, R"({"tag":"box","operation":"exec","command":")" + std::string(12'001, 'x') + R"("})", "ask",
       kCommandRefusedText},
      {ssh, R"({"tag":"box","operation":"exec","command":")" + std::string(12'000, 'x') + R"("})", "ask", ""},
      {ssh, R"({"tag":"box","operation":"test","maxBytes":0})", "ask", "maxBytes must be from 1 to 536870912."},
      {ssh, R"({"tag":"box","operation":"test","maxBytes":-1})", "ask", "maxBytes must be a whole number."},
      {ssh, R"({"tag":"box","operation":"test","maxBytes":1.5})", "ask", "maxBytes must be a whole number."},
      {ssh, R"({"tag":"box","operation":"test","timeoutMs":999})", "ask", "timeoutMs must be from 1000 to 120000."},
      {sftp, R"({"tag":"files","operation":"list","path":"../etc"})", "ask", "Invalid remote path."},
      {sftp, R"({"tag":"files","operation":"list","path":"/etc"})", "ask",
       "Path is outside the configured cloud folder."},
      {sftp, R"({"tag":"files","operation":"upload","path":"a"})", "ask", kLocalPathText},
      {sftp, R"({"tag":"files","operation":"upload","path":"a","localPath":3})", "ask", kLocalPathText},
      {https, R"({"tag":"api","operation":"request","method":"DELETE","path":"items"})", "read",
       "Read-only chats cannot perform this modifying HTTPS operation."},
  };
  for (const Case& c : cases) {
    // Cut to 120 characters, or a failing row would print its whole megabyte of body.
    SCOPED_TRACE(c.arguments.substr(0, 120) + " at " + std::string(c.access));
    auto plan = check_secret_action(c.entry, parsed(c.arguments).as_object(), c.access);
    // A plan that passes is turned into an empty text, so one comparison serves both kinds of row.
    EXPECT_EQ(plan ? std::string() : plan.error().text(), c.refusal);
  }

  auto listing =
      check_secret_action(sftp, parsed(R"({"tag":"files","operation":"list","path":"docs/a"})").as_object(), "ask");
  ASSERT_TRUE(listing) << listing.error().text();
  // The relative path is joined to the entry's base path: "/base" and "docs/a" give
  // "/base/docs/a". The two limits below are the defaults, since the arguments name neither.
  EXPECT_EQ(listing->remote_target, "/base/docs/a");
  EXPECT_EQ(listing->byte_limit, 268'435'456u);
  EXPECT_EQ(listing->time_limit, std::chrono::seconds(60));
  // Both limits are at their highest allowed value, which shows that the upper ends are inclusive:
  // 120,000 ms arrives as 120 seconds.
  auto request = check_secret_action(
      https,
      parsed(R"({"tag":"api","operation":"request","path":"items","timeoutMs":120000,"maxBytes":536870912})")
          .as_object(),
      "ask");
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ(request->remote_target, "/v1/items");
  EXPECT_EQ(request->https->method, "GET");
  EXPECT_EQ(request->https->time_limit, std::chrono::seconds(120));
  EXPECT_EQ(request->https->byte_limit, 536'870'912u);
}

// The command holds the password as it was saved and a second form of the same credentials. Both
// have to be replaced, since the approval text is shown and may be kept outside the vault.
TEST(SecretActionChecks, TheUserSeesEveryFormOfTheSecretRedacted) {
  const bj::value ssh =
      parsed(R"({"tag":"box","type":"ssh","host":"h","port":22,"username":"me","password":"pw-ssh-93"})");
  const bj::object arguments =
      parsed(R"({"tag":"box","operation":"exec","command":"echo pw-ssh-93 bWU6cHctc3NoLTkz"})").as_object();
  auto plan = check_secret_action(ssh, arguments, "full");
  ASSERT_TRUE(plan) << plan.error().text();
  // The null pointer stands for no upload, which gives "upload":null in the details. Members that
  // do not apply to an SSH command are also written as null and not left out, so the user sees the
  // same list for each kind of action.
  const bj::value details = approval_details(ssh, arguments, *plan, nullptr);
  EXPECT_EQ(common::json::to_string(details),
            R"({"tag":"box","type":"ssh","host":"h","port":22,"operation":"exec","remote":"/","localPath":null,)"
            R"("method":null,"command":"echo [REDACTED] [REDACTED]","body":null,"maxBytes":268435456,"upload":null})");
  // The detail is the redacted object above written with indentation, so the search for the
  // password below covers what the user really reads.
  const bj::object request = approval_request(std::string("c1"), "/src/p", details);
  EXPECT_EQ(request.at("chatId"), "c1");
  EXPECT_EQ(request.at("title"), "Use saved connection: box");
  EXPECT_EQ(request.at("path"), "/src/p");
  const std::string detail(request.at("detail").as_string());
  EXPECT_TRUE(detail.starts_with("{\n  \"tag\": \"box\",\n  \"type\": \"ssh\",")) << detail;
  EXPECT_EQ(detail.find("pw-ssh-93"), std::string::npos);
  // A tag that is not a text cannot be used in the title, so the word "Secret" takes its place; a
  // call without a chat gets a null chat id.
  EXPECT_EQ(approval_request(std::nullopt, "/src/p", parsed(R"({"tag":7})")).at("title"),
            "Use saved connection: Secret");
  EXPECT_TRUE(approval_request(std::nullopt, "/src/p", parsed(R"({"tag":7})")).at("chatId").is_null());
}

TEST(SecretActionChecks, AnUntrustedHostKeyIsAnsweredWithWhatTheUserMustTrust) {
  const std::string fields = R"("id":"e1","tag":"box","host":"h","port":22)";
  const std::string_view tail =
      R"("message":"Verify and explicitly trust this host fingerprint in Project Secrets, then test again. )"
      R"(No password was sent."})";
  // A missing fingerprint and an empty one must look the same to the user: no trusted key and no
  // mismatch. Only a saved key that differs from the one the server showed is a mismatch.
  const std::pair<std::string, std::string> cases[] = {
      {"{" + fields + "}", R"("trustedFingerprint":null,"mismatch":false,)"},
      {"{" + fields + R"(,"hostFingerprint":""})", R"("trustedFingerprint":null,"mismatch":false,)"},
      {"{" + fields + R"(,"hostFingerprint":"SHA256:old"})", R"("trustedFingerprint":"SHA256:old","mismatch":true,)"},
  };
  for (const auto& [entry, trusted] : cases) {
    EXPECT_EQ(common::json::to_string(bj::value(trust_required_result(parsed(entry), "SHA256:new"))),
              R"({"ok":false,"trustRequired":true,"entryId":"e1","tag":"box","host":"h","port":22,)"
              R"("fingerprint":"SHA256:new",)" +
                  trusted + std::string(tail))
        << entry;
  }
  // Members the entry lacks are still in the answer, as null, so a reader can count on each key
  // being there.
  EXPECT_EQ(trust_required_result(parsed("{}"), "SHA256:new").at("entryId"), nullptr);
}

// Follows one request all the way: approval, sending, and the answer handed back. The reply
// repeats the token on purpose, as a careless server might, and the result must hold the redacted
// form although the server itself received the real one.
TEST_F(SecretActions, AnApprovedRequestSendsTheBearerOnceAndAnswersRedacted) {
  auto fake = serve(bj::array{step("GET", "/v1/items", R"({"echo": "tok-51c9e2", "n": 3})")});
  save_api(fake.port());
  auto asks = std::make_shared<ScriptedRequester>();
  auto outcome = act("ask", R"({"tag":"api","operation":"request","method":"GET","path":"items"})", asks);
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->at("ok"), true);
  EXPECT_EQ(outcome->at("status"), 200);
  // Compared as parsed JSON: a JSON reply comes back as a value, with the redaction made inside it
  // and the number left alone.
  EXPECT_EQ(outcome->at("body"), parsed(R"({"echo":"[REDACTED]","n":3})"));
  EXPECT_EQ(outcome->at("tag"), "api");
  EXPECT_EQ(outcome->at("type"), "https");
  EXPECT_EQ(outcome->at("operation"), "request");

  ASSERT_EQ(asks->requests.size(), 1u);
  const bj::object& request = asks->requests[0];
  EXPECT_EQ(request.at("chatId"), "ask");
  EXPECT_EQ(request.at("title"), "Use saved connection: api");
  EXPECT_EQ(std::string_view(request.at("path").as_string()), project);
  EXPECT_EQ(std::string(request.at("detail").as_string()).find(kToken), std::string::npos);
  // One recorded request shows that the token went out once, with no retry or test call before it.
  const auto received = fake.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].header("authorization").value_or(""), "Bearer tok-51c9e2");
}

TEST_F(SecretActions, NothingIsSentForADeclinedOrUnaskableOrOverridingCall) {
  auto fake = serve(bj::array{});  // any request is a violation
  save_api(fake.port());
  // Saved under another project, so its tag must be unknown to an action in p1 even though the
  // entry exists in the same vault.
  save("p2", parsed(R"({"tag":"other","type":"ssh","host":"h","password":"pw"})"));
  save("p1", parsed(R"({"tag":"box","type":"ssh","host":"127.0.0.1","password":"pw"})"));
  auto declines = std::make_shared<ScriptedRequester>();
  declines->approve = false;
  const std::string request = R"({"tag":"api","operation":"request","path":"items"})";
  EXPECT_EQ(outcome_text(act("ask", request, declines)), "Secret action was declined.");
  EXPECT_EQ(declines->requests.size(), 1u);
  // With nobody to ask, the action counts as declined; a missing requester must never be taken as
  // consent.
  EXPECT_EQ(outcome_text(act("ask", request, nullptr)), "Secret action was declined.");

  auto never = std::make_shared<ScriptedRequester>();
  // An array in place of the object, a host and a password that try to replace the saved ones, and
  // tags that must not match: one of another project, one that differs only in its capitals, and
  // none at all.
  const std::pair<std::string, std::string_view> refused[] = {
      {R"([{"tag":"api"}])", kSupplyActionText},
      {R"({"tag":"api","operation":"request","host":"evil.example"})", kNoOverrideText},
      {R"({"tag":"api","operation":"request","password":"x"})", kNoOverrideText},
      {R"({"tag":"other","operation":"test"})", "Secret tag not found in this project."},
      {R"({"tag":"API","operation":"test"})", "Secret tag not found in this project."},
      {R"({"operation":"test"})", "Secret tag not found in this project."},
  };
  for (const auto& [arguments, text] : refused) {
    EXPECT_EQ(outcome_text(act("ask", arguments, never)), text) << arguments;
  }
  // The arguments are complete, so the refusal can only come from the chat's read access.
  EXPECT_EQ(outcome_text(act("read", R"({"tag":"box","operation":"exec","command":"id"})", never)),
            kReadOnlySecretsText);
  EXPECT_EQ(outcome_text(act("read", R"({"tag":"api","operation":"upload","localPath":"a"})", never)),
            kReadOnlySecretsText);
  // These refusals have to come before the approval: the user should not be asked about a call
  // that cannot run.
  EXPECT_TRUE(never->requests.empty());
}

// The action is checked once before the user is asked and again after the answer. Each row changes
// one thing in between and then approves, so the refusal can only come from the second check. The
// server has no steps, so nothing may reach it.
TEST_F(SecretActions, WhatChangesWhileTheUserReviewsEndsTheAction) {
  auto fake = serve(bj::array{});
  const std::string id = save_api(fake.port());
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string_view text;
  };
  const Case cases[] = {
      {"the password",
       [&] {
         save("p1", bj::object{{"id", id}, {"password", "tok-new"}});
       },
       kEntryChangedText},
      {"the host",
       [&] {
         save("p1", bj::object{{"id", id}, {"host", "127.0.0.1"}});
       },
       kEntryChangedText},
      {"the chat's access",
       [&] {
         with_workspace(*core,
                        [](core::WorkspaceState& workspace) { core::find_chat(workspace, "ask")->access = "read"; });
       },
       "The project or chat now has read-only access."},
      {"the project folder",
       [&] {
         with_workspace(
             *core, [](core::WorkspaceState& workspace) { core::find_project(workspace, "p1")->path = "/elsewhere"; });
       },
       "The project folder changed while reviewing this action."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the chat's access and the project's path back, since a row may have changed them for
    // good. The entry is not restored: each action reads it afresh, so the password or host a
    // former row left is simply the starting point of the next one.
    with_workspace(*core, [&](core::WorkspaceState& workspace) {
      core::find_project(workspace, "p1")->path = project;
      core::find_chat(workspace, "ask")->access = "ask";
    });
    auto asks = std::make_shared<ScriptedRequester>();
    asks->during = c.change;
    EXPECT_EQ(outcome_text(act("ask", R"({"tag":"api","operation":"request","method":"POST","path":"items"})", asks)),
              c.text);
  }
}

// The desktop names an entry by its id and is not asked for approval, because the user started the
// test. The server expects HEAD on the base path itself, with no path added.
TEST_F(SecretActions, TheDesktopTestRunsATestOfTheEntryWithoutApproval) {
  auto fake = serve(bj::array{step("HEAD", "/v1/", "")});
  const std::string id = save_api(fake.port());
  // Has the same tag as the entry in p1. Its id must still be refused for p1, which shows that the
  // id is looked up within the project and not in the whole vault.
  const std::string elsewhere = save("p2", parsed(R"({"tag":"api","type":"ssh","host":"h","password":"pw"})"));
  auto tested = vault_test(bj::object{{"id", id}});
  ASSERT_TRUE(tested) << tested.error().display();
  EXPECT_EQ(tested->at("tag"), "api");
  EXPECT_EQ(tested->at("type"), "https");
  EXPECT_EQ(tested->at("operation"), "test");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].header("authorization").value_or(""), "Bearer tok-51c9e2");

  EXPECT_EQ(vault_test(bj::object{{"id", 5}}).error().display(), kChooseSecretText);
  EXPECT_EQ(vault_test(bj::object{{"id", id}}, std::nullopt).error().display(), "Choose a project first.");
  EXPECT_EQ(vault_test(bj::object{{"id", elsewhere}}).error().display(), "Secret not found in this project.");
}

// A download stopped while its body arrives, by the user or by the app
// locking, leaves nothing in the project, not even its private file.
TEST_F(SecretActions, AStoppedDownloadLeavesNothingInTheProject) {
  // The round with the lock has to be the last, since the vault stays locked after it and could
  // not take the changes another round needs.
  for (const bool by_lock : {false, true}) {
    SCOPED_TRACE(by_lock ? "locked" : "stopped by the user");
    // The server sends one piece of 100,000 bytes and then holds the connection, so the download
    // can neither finish nor fail by itself while the test stops it.
    bj::object reply{{"status", 200},
                     {"headers", bj::object{{"content-type", "application/octet-stream"}}},
                     {"chunks", bj::array{brackmoor::testing::fake_chunk(std::string(100'000, 'd'))}},
                     {"stallAfterChunks", 1}};
    auto fake = serve(bj::array{
        bj::object{{"expect", bj::object{{"method", "GET"}, {"path", "/v1/big.bin"}}}, {"reply", std::move(reply)}}});
    const std::string id = save_api(fake.port());
    auto asks = std::make_shared<ScriptedRequester>();
    CancellationToken scope;
    const bj::value download =
        parsed(R"({"tag":"api","operation":"download","path":"big.bin","localPath":"in/big.bin"})");
    // A download does not create its target's folder. It is empty at the start, so whatever
    // appears in it later belongs to this transfer.
    fs::create_directories(fs::path(project) / "in");
    const std::string outcome = run([&]() -> Task<std::string> {
      auto running = co_await start_here(execute_secret_action(call_in("ask", download, asks, scope)));
      // The transfer runs once its private file is there and the server
      // was asked (it sends a first piece of the body, then holds).
      const auto running_now = [&] { return !fs::is_empty(fs::path(project) / "in") && fake.requests().size() == 1; };
      EXPECT_TRUE(co_await eventually(running_now));
      if (by_lock) {
        // Adds the locked bit to the current epoch and tries again if the epoch was changed
        // meanwhile, so its other bits are not lost. Setting the bit does not by itself wake the
        // running transfer, hence the explicit stop below.
        std::uint64_t epoch = lock->epoch();
        while (!lock->swap_epoch(epoch, epoch | services::kEpochLocked)) {
        }
        stop_secret_actions(*service);
      } else {
        scope.cancel(std::string("Stopped by you."));
      }
      // Waits for the action to end before the folder is looked at; the private file goes away
      // only when the transfer lets go of it.
      co_return outcome_text(co_await finish(running));
    }());
    EXPECT_EQ(outcome, kActionStoppedText);
    EXPECT_TRUE(fs::is_empty(fs::path(project) / "in"));
    if (by_lock) break;
    // The next round starts a new server on its own port and saves "api" again, so the old entry
    // must not be left for the tag to find.
    ASSERT_TRUE(services::delete_vault_entry(*vault, "p1", id));
  }
}

TEST_F(SecretActions, TwoActionsHoldThePermitsALockStopsThemAndACloseRefusesEveryLaterOne) {
  auto fake = serve(bj::array{});
  const std::string id = save_api(fake.port());
  auto holds = std::make_shared<ScriptedRequester>();
  // Both actions then stay at their approval and keep their permits until they are cancelled.
  holds->hold = true;
  const bj::value request = parsed(R"({"tag":"api","operation":"request","path":"items"})");
  run([&]() -> Task<void> {
    auto first = co_await start_here(execute_secret_action(call_in("ask", request, holds)));
    auto second = co_await start_here(execute_secret_action(call_in("ask", request, holds)));
    // Two recorded requests prove that both permits are taken. Without this wait the third action
    // could get one of them.
    EXPECT_TRUE(co_await eventually([&] { return holds->requests.size() == 2; }));
    // A third waits for a permit, and can be stopped while it waits.
    CancellationToken third_scope;
    auto third = co_await start_here(execute_secret_action(call_in("ask", request, holds, third_scope)));
    EXPECT_TRUE(co_await eventually([&] { return service->permits().waiting() == 1; }));
    third_scope.cancel(std::string("Stopped by you."));
    // The waiting action ends with its own scope's reason, while the two below end with the
    // service's, so one call's stop does not touch the others.
    EXPECT_EQ(outcome_text(co_await finish(third)), "Stopped by you.");

    stop_secret_actions(*service);
    EXPECT_EQ(outcome_text(co_await finish(first)), "Saved-secret actions stopped.");
    EXPECT_EQ(outcome_text(co_await finish(second)), "Saved-secret actions stopped.");
  }());
  // The third action was stopped before it had a permit, so it never reached the user.
  EXPECT_EQ(holds->requests.size(), 2u);
  EXPECT_EQ(service->permits().available(), 2u) << "a stopped service still admits";

  // Unlike a stop, which ends the running actions and gives their permits back, a close is final.
  // It refuses calls by a model and the desktop's test alike.
  service->close();
  EXPECT_EQ(outcome_text(act("ask", common::json::to_string(request), holds)), kActionsClosingText);
  EXPECT_EQ(vault_test(bj::object{{"id", id}}).error().display(), kActionsClosingText);
}

}  // namespace secret_actions_test
}  // namespace brackmoor::engine::secret_actions_unit
