#include "engine/remote_access/remote_access_backend.h"

#include "app-core/core/locked_steps.h"
#include "app-core/core/tests/support/core_test.h"
#include "engine/remote_access/request_journal.h"
#include "engine/remote_access/tests/support/remote_test_core.h"
#include "remote/routes/remote_router.h"
#include "remote/server/remote_server.h"
#include "remote/server/tests/support/server_test_support.h"
#include "remote/wire/json_out.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::engine::remote_access_unit {
namespace {

namespace bj = boost::json;
using core::testing::CoreTest;
using core::testing::parse;
using remote::BackendErrorKind;
using remote::ChatStatus;

TEST(RemotePageOffset, ACursorIsAnUnsignedDecimalWithAnOptionalPlus) {
  struct Case {
    std::optional<std::string> cursor;
    std::optional<std::uint64_t> offset;
  };
  const Case cases[] = {
      {std::nullopt, 0},        {"0", 0},           {"50", 50},
      {"+50", 50},              {"007", 7},         {"18446744073709551615", 18446744073709551615ULL},
      {"", std::nullopt},       {"+", std::nullopt}, {"-", std::nullopt},
      {"-1", std::nullopt},     {"abc", std::nullopt}, {"5 ", std::nullopt},
      {"++5", std::nullopt},    {"18446744073709551616", std::nullopt}, {std::string(20, '9'), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(read_page_offset(c.cursor), c.offset) << c.cursor.value_or("<none>");
}

TEST(RemoteRefreshedAt, TheTimeIsInUtcWithAsManyFractionDigitsAsItNeeds) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{January / 5 / 2026} + hours(10) + minutes(11) + seconds(12);
  EXPECT_EQ(remote_refreshed_at(base), "2026-01-05T10:11:12+00:00");
  EXPECT_EQ(remote_refreshed_at(base + milliseconds(250)), "2026-01-05T10:11:12.250+00:00");
  EXPECT_EQ(remote_refreshed_at(base + microseconds(250'001)), "2026-01-05T10:11:12.250001+00:00");
  EXPECT_EQ(remote_refreshed_at(base + nanoseconds(7)), "2026-01-05T10:11:12.000000007+00:00");
}

bj::object chat(const std::string& id, std::string_view project, bj::array messages = {}) {
  return bj::object{{"id", id},           {"projectId", project}, {"title", "Title " + id},
                    {"createdAt", "x"},   {"queuePaused", true},  {"promptQueue", bj::array()},
                    {"messages", std::move(messages)}};
}

class RemoteAccessBackendTest : public CoreTest {
 protected:
  RemoteAccessBackendTest() {
    testing::use_core_writes(work);
  }

  void open_with(bj::array chats) {
    bj::value workspace = parse(R"({"setupComplete":true,
      "projects":[{"id":"p1","name":"Site","path":"/srv/site","access":"workspace"},
                  {"id":"p2","name":"Docs","path":"/srv/docs","access":"workspace"}],
      "providers":[{"id":"ol","kind":"ollama","protocol":"ollama","mode":"local","name":"Ollama",
                    "url":"http://127.0.0.1:9","command":"",
                    "models":[{"id":"m1","name":"Model One","efforts":["low","medium"],"tools":true}]}]})");
    workspace.as_object()["chats"] = std::move(chats);
    write_workspace(workspace);
    core = open();
    mark_ready(*core);
    host->actions.on_host_action = [](const std::string&, const bj::object&,
                                      const core::HostActionContext&) -> core::Result<core::HostActionOutcome> {
      return core::HostActionOutcome{};
    };
    auto executor = testing::test_executor(
        core->handle_cell, [this] { return locked.load(); }, data.path(), runtime);
    backend = std::make_shared<RemoteAccessBackend>("1.2.3", RemoteUiAssets(), executor);
  }

  remote::RemoteActor actor(std::optional<const char*> request_id = std::nullopt) const {
    remote::RemoteActor out{.principal = phone, .request_id = std::nullopt};
    if (request_id) out.request_id = *remote::Uuid::parse(*request_id);
    return out;
  }

  template <class T>
  static std::string written(const remote::BackendResult<T>& result) {
    if (!result) return std::string("error ") + std::string(remote::api_error_of(result.error()).code);
    return remote::wire::to_json(*result);
  }

  /// The remote server over the backend, with a token that reads chats
  /// and sends; none when it did not start.
  std::shared_ptr<remote::RemoteServer> serve() {
    auto auth = std::make_shared<remote::RemoteAuthState>();
    auto issued = auth->issue_token("Phone", remote::ScopeSet{remote::Scope::ChatsRead, remote::Scope::MessagesSend},
                                    {"p1"}, std::chrono::hours(1));
    if (!issued) return nullptr;
    bearer = issued->token;
    remote::RemoteServerConfig config;
    config.bind_address = *remote::IpAddress::parse("127.0.0.1");
    config.backend = backend;
    config.auth = auth;
    auto started = remote::RemoteServer::start(runtime.executor(), std::move(config),
                                               [](std::shared_ptr<const remote::RemoteServerState> state) {
                                                 return remote::build_remote_router(std::move(state));
                                               });
    if (!started) return nullptr;
    return *started;
  }

  std::vector<std::string> server_headers(std::uint16_t port) const {
    return {"Host: 127.0.0.1:" + std::to_string(port), "Authorization: Bearer " + bearer};
  }

  static std::string send_body(const std::string& content) {
    return "{\"request_id\":\"" + remote::Uuid::random_v4().hyphenated() + "\",\"content\":\"" + content + "\"}";
  }

  std::string journal_text() const {
    std::ifstream in(data.path() / kRequestJournalFileName, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::shared_ptr<core::AppCore> core;
  std::shared_ptr<RemoteAccessBackend> backend;
  std::string bearer;
  std::atomic<bool> locked{false};
  remote::Principal phone{.credential_id = *remote::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e"),
                          .name = "Phone",
                          .scopes = {remote::Scope::ChatsRead},
                          .project_ids = {"p1"}};
  common::async::CancellationToken token;
};

TEST_F(RemoteAccessBackendTest, ChatPagesRunNewestFirstWithCursorsAsOffsets) {
  bj::array chats;
  for (int n = 0; n < 120; ++n) chats.push_back(chat("c" + std::to_string(n), "p1"));
  chats.push_back(chat("elsewhere", "p2"));
  open_with(std::move(chats));
  const auto first = run(backend->list_project_chats(actor(), "p1", std::nullopt, 50, token));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->items.size(), 50u);
  EXPECT_EQ(first->items.front().id, "c119");
  EXPECT_EQ(first->items.back().id, "c70");
  EXPECT_EQ(first->next_cursor, "50");
  const auto last = run(backend->list_project_chats(actor(), "p1", "+100", 50, token));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->items.size(), 20u);
  EXPECT_EQ(last->next_cursor, std::nullopt);
  EXPECT_TRUE(run(backend->list_project_chats(actor(), "p1", "500", 50, token))->items.empty());
  EXPECT_EQ(written(run(backend->list_project_chats(actor(), "p1", "-1", 50, token))), "error not_found");
  EXPECT_EQ(written(run(backend->list_project_chats(actor(), "p2", std::nullopt, 50, token))), "error not_found");
  EXPECT_EQ(written(run(backend->list_models(actor(), "p2", token))), "error not_found");
}

TEST_F(RemoteAccessBackendTest, AChatDetailPageRunsOlderToNewerWithItsContentClipped) {
  bj::array messages;
  for (int n = 0; n < 120; ++n) {
    messages.push_back(bj::object{{"id", "m" + std::to_string(n)},
                                  {"role", n % 2 ? "assistant" : "user"},
                                  {"content", "text " + std::to_string(n)},
                                  {"at", "x"}});
    if (n % 24 == 23) messages.push_back(bj::object{{"id", "t" + std::to_string(n)}, {"role", "tool"},
                                                    {"content", "out"}, {"at", "x"}});
  }
  std::string accented;
  for (int n = 0; n < 30'000; ++n) accented += "\xc3\xa9";
  messages.push_back(bj::object{{"id", "long"}, {"role", "assistant"}, {"content", accented}, {"at", "x"}});
  open_with(bj::array{chat("c", "p1", std::move(messages))});

  const auto first = run(backend->read_chat_detail(actor(), "c", std::nullopt, 50, token));
  ASSERT_TRUE(first) << written(first);
  ASSERT_EQ(first->messages.size(), 50u);
  EXPECT_EQ(first->messages.front().id, "m71");
  EXPECT_EQ(first->messages.back().id, "long");
  EXPECT_EQ(first->messages.back().content.size(), 49'152u) << "cut at a character boundary under the byte limit";
  EXPECT_EQ(first->messages.back().content, accented.substr(0, 49'152));
  EXPECT_EQ(first->next_cursor, "50");
  EXPECT_EQ(first->chat.revision, "long");
  const auto oldest = run(backend->read_chat_detail(actor(), "c", "100", 50, token));
  ASSERT_TRUE(oldest);
  ASSERT_EQ(oldest->messages.size(), 21u);
  EXPECT_EQ(oldest->messages.front().id, "m0");
  EXPECT_EQ(oldest->next_cursor, std::nullopt);
  EXPECT_EQ(written(run(backend->read_chat_detail(actor(), "nochat", std::nullopt, 50, token))), "error not_found");
  const auto project = run(backend->lookup_chat_project(actor(), "c", token));
  ASSERT_TRUE(project);
  EXPECT_EQ(*project, std::optional<std::string>("p1"));
  const auto no_project = run(backend->lookup_chat_project(actor(), "nochat", token));
  ASSERT_TRUE(no_project);
  EXPECT_EQ(*no_project, std::nullopt);
  locked = true;
  EXPECT_EQ(written(run(backend->read_chat_detail(actor(), "c", std::nullopt, 50, token))), "error forbidden");
  EXPECT_EQ(run(backend->lookup_chat_project(actor(), "c", token)).error(), BackendErrorKind::Forbidden);
  EXPECT_TRUE(backend->is_privacy_locked());
}

// The server reads on threads of its own while every send runs on the
// engine's: both meet in the core, and what the reads see stays whole.
TEST_F(RemoteAccessBackendTest, ReadsOnTheServersThreadsMeetSendsRunOnTheEngine) {
  bj::array messages;
  for (int n = 0; n < 60; ++n) {
    messages.push_back(bj::object{{"id", "m" + std::to_string(n)}, {"role", "user"}, {"content", "text"}, {"at", "x"}});
  }
  open_with(bj::array{chat("c", "p1", std::move(messages))});
  const std::shared_ptr<remote::RemoteServer> server = serve();
  ASSERT_TRUE(server);
  const std::uint16_t port = server->port();
  const std::vector<std::string> headers = server_headers(port);

  constexpr int kReaders = 4;
  constexpr int kReads = 25;
  constexpr int kSends = 8;
  std::atomic<int> read_ok{0};
  std::atomic<int> sent_ok{0};
  std::vector<std::thread> clients;
  for (int reader = 0; reader < kReaders; ++reader) {
    clients.emplace_back([&] {
      remote::testing::RawConnection connection(port);
      for (int n = 0; n < kReads; ++n) {
        if (!connection.send(remote::testing::raw_request("GET", "/api/v1/chats/c?limit=10", headers))) return;
        const auto reply = connection.read_reply();
        if (reply && reply->status == 200 && reply->body.find("\"m59\"") != std::string::npos) ++read_ok;
      }
    });
  }
  clients.emplace_back([&] {
    remote::testing::RawConnection connection(port);
    std::vector<std::string> posting = headers;
    posting.push_back("Content-Type: application/json");
    for (int n = 0; n < kSends; ++n) {
      const std::string body = send_body("prompt " + std::to_string(n));
      if (!connection.send(remote::testing::raw_request("POST", "/api/v1/chats/c/messages", posting, body))) return;
      const auto reply = connection.read_reply();
      if (reply && reply->status / 100 == 2 && reply->body.find("\"queued\"") != std::string::npos) ++sent_ok;
    }
  });
  for (std::thread& client : clients) client.join();
  run(server->stop());
  EXPECT_EQ(read_ok.load(), kReaders * kReads);
  EXPECT_EQ(sent_ok.load(), kSends);
  const bj::object saved = saved_chat("c");
  const bj::value* queued = saved.if_contains("promptQueue");
  ASSERT_TRUE(queued && queued->is_array()) << bj::serialize(saved);
  EXPECT_EQ(queued->get_array().size(), static_cast<std::size_t>(kSends));
}

// An execution outlives the request that started it: its client gone and
// the server stopped, it still runs to its journalled end on the engine.
TEST_F(RemoteAccessBackendTest, AnExecutionWhoseClientLeftEndsAfterTheServerStopped) {
  open_with(bj::array{chat("c", "p1")});
  // The journal's pool is held up, so the execution waits at its first read.
  common::async::BlockingPool stalled(1);
  std::promise<void> go;
  stalled.post([held = go.get_future().share()] { held.wait(); });
  backend->executor()->pool = &stalled;
  const std::shared_ptr<remote::RemoteServer> server = serve();
  ASSERT_TRUE(server);
  std::vector<std::string> posting = server_headers(server->port());
  posting.push_back("Content-Type: application/json");
  remote::testing::RawConnection connection(server->port());
  ASSERT_TRUE(
      connection.send(remote::testing::raw_request("POST", "/api/v1/chats/c/messages", posting, send_body("late"))));
  ASSERT_TRUE(remote::testing::wait_until([&] { return backend->executor()->journal_lock.available() == 0; }));
  connection.close();
  auto stopping = boost::asio::co_spawn(runtime.executor(), server->stop(), boost::asio::use_future);
  const bool stopped = stopping.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(stopped) << "the stop waits for nothing the server does not own";
  go.set_value();
  if (!stopped) stopping.wait();
  EXPECT_TRUE(remote::testing::wait_until([&] { return journal_text().find("queued") != std::string::npos; }))
      << journal_text();
  const bj::object saved = saved_chat("c");
  ASSERT_EQ(saved.at("promptQueue").as_array().size(), 1u) << bj::serialize(saved);
  EXPECT_EQ(saved.at("promptQueue").as_array().at(0).at("prompt"), "late");
  stalled.stop();
}

TEST_F(RemoteAccessBackendTest, WritesHandTheExecutorTheirArgumentsAndAnswerItsReceipt) {
  bj::object agent = chat("agent", "p1");
  agent["internalAgent"] = true;
  open_with(bj::array{chat("c1", "p1"), agent});
  const char* u = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const auto sent = run(backend->send_message(actor(u), "c1", "  hi  ", std::nullopt, token));
  EXPECT_EQ(written(sent), R"({"chat_id":"c1","state":"queued","sequence":null})");
  auto journal = read_request_journal(data.path());
  ASSERT_TRUE(journal);
  const std::string key = journal_key(phone.credential_id, *remote::Uuid::parse(u));
  EXPECT_EQ(journal->at(key).digest,
            request_digest("send", parse(R"({"chatId":"c1","prompt":"  hi  ","selection":null})").as_object()));

  const std::string reference = core::remote_model_id("ol", "m1");
  const char* v = "9b2f3c4d-1e2f-4a3b-8c4d-5e6f7a8b9c0d";
  const auto chosen =
      run(backend->send_message(actor(v), "c1", "go", remote::ModelSelection{reference, "low"}, token));
  EXPECT_TRUE(chosen) << written(chosen);
  journal = read_request_journal(data.path());
  EXPECT_EQ(journal->at(journal_key(phone.credential_id, *remote::Uuid::parse(v))).digest,
            request_digest("send", parse(R"({"chatId":"c1","prompt":"go","selection":)"
                                         R"({"providerId":"ol","modelId":"m1","effort":"low"}})")
                                       .as_object()));
  EXPECT_EQ(saved_chat("c1").at("selection").at("effort").as_string(), "low");

  // Refusals before the executor write nothing.
  const char* w = "a0a0a0a0-b1b1-4c2c-8d3d-e4e4e4e4e4e4";
  EXPECT_EQ(written(run(backend->send_message(actor(w), "c1", "go", remote::ModelSelection{reference, "high"}, token))),
            "error invalid_selection");
  EXPECT_EQ(written(run(backend->stop_chat(actor(w), "agent", token))), "error not_found");
  EXPECT_EQ(written(run(backend->create_chat(actor(w), "p2", std::nullopt, std::nullopt, token))), "error not_found");
  common::async::CancellationToken stopped;
  stopped.cancel();
  EXPECT_EQ(written(run(backend->stop_chat(actor(w), "c1", stopped))), "error backend_unavailable");
  locked = true;
  EXPECT_EQ(written(run(backend->send_message(actor(w), "c1", "go", remote::ModelSelection{"x", std::nullopt}, token))),
            "error forbidden");
  locked = false;
  EXPECT_EQ(read_request_journal(data.path())->size(), 2u);

  const auto created = run(backend->create_chat(actor(w), "p1", std::nullopt, std::nullopt, token));
  ASSERT_TRUE(created) << written(created);
  EXPECT_EQ(created->project_id, "p1");
  EXPECT_EQ(read_request_journal(data.path())->at(journal_key(phone.credential_id, *remote::Uuid::parse(w))).digest,
            request_digest("create", parse(R"({"projectId":"p1","activate":false})").as_object()));
  EXPECT_EQ(written(run(backend->stop_chat(actor("b0b0b0b0-b1b1-4c2c-8d3d-e4e4e4e4e4e4"), "c1", token))),
            R"({"chat_id":"c1","state":"cancelled","sequence":null})");
}

TEST_F(RemoteAccessBackendTest, ThePetWithoutAPetServiceShowsTheBusiestChats) {
  bj::array chats;
  for (int n = 0; n < 8; ++n) chats.push_back(chat("c" + std::to_string(n), "p1"));
  open_with(std::move(chats));
  const auto running_a = add_running_turn(*core, "c2");
  const auto running_b = add_running_turn(*core, "c5");
  auto approval = add_approval(*core, "a1", std::string("c1"));
  EXPECT_EQ(common::json::to_string(backend->get_status()), R"({"app_version":"1.2.3","palette":"brackmoor"})");
  const auto view = run(backend->pet_view(actor(), token));
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->enabled);
  EXPECT_EQ(view->id, "");
  EXPECT_EQ(view->sprite_version_number, 2);
  EXPECT_EQ(view->sprite, std::nullopt);
  std::vector<std::string> ids;
  for (const auto& bubble : view->bubbles) ids.push_back(bubble.chat_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c1", "c5", "c2", "c7", "c6", "c4"}));
  EXPECT_EQ(view->bubbles[0].status, ChatStatus::WaitingForApproval);
  EXPECT_EQ(view->bubbles[3].excerpt, "Ready when you are.");

  phone.scopes = {remote::Scope::PetRead};
  EXPECT_TRUE(run(backend->pet_view(actor(), token))->bubbles.empty());
  const auto sprite = run(backend->pet_sprite(actor(), token));
  ASSERT_TRUE(sprite);
  EXPECT_FALSE(sprite->has_value());
}

TEST_F(RemoteAccessBackendTest, StatusUsageAndModelsComeFromTheWorkspace) {
  open_with(bj::array{});
  with_workspace(*core, [](core::WorkspaceState& workspace) {
    workspace.settings["appearance"] = parse(R"({"accent":"teal"})");
  });
  EXPECT_EQ(common::json::to_string(backend->get_status()), R"({"app_version":"1.2.3","palette":"teal"})");

  host->usage.on_usage_summaries = [](const std::vector<core::Project>& projects) -> core::Result<bj::value> {
    EXPECT_EQ(projects.size(), 1u);
    return parse(R"({"projects":[
      {"projectId":"p1","reported":{"totalTokens":12},"estimated":{"totalTokens":12.5}},
      {"projectId":"p2","reported":{"totalTokens":99}},
      {"projectId":5},
      {"projectId":"p1","reported":{"totalTokens":-3}}]})");
  };
  const auto usage = run(backend->read_usage(actor(), token));
  ASSERT_TRUE(usage);
  ASSERT_EQ(usage->projects.size(), 2u);
  EXPECT_EQ(usage->projects[0].reported_tokens, 12u);
  EXPECT_EQ(usage->projects[0].estimated_tokens, 0u);
  EXPECT_EQ(usage->projects[1].reported_tokens, 0u);
  EXPECT_EQ(usage->projects[0].reported_cost_micros, std::nullopt);
  EXPECT_TRUE(usage->refreshed_at && usage->refreshed_at->ends_with("+00:00"));

  host->usage.on_usage_summaries = [](const std::vector<core::Project>&) -> core::Result<bj::value> {
    return std::unexpected(common::CoreError::storage("Usage ledger is closed"));
  };
  EXPECT_EQ(written(run(backend->read_usage(actor(), token))), "error backend_unavailable");

  const auto models = run(backend->list_models(actor(), std::nullopt, token));
  ASSERT_TRUE(models);
  EXPECT_EQ(written(models), R"([{"reference":")" + core::remote_model_id("ol", "m1") +
                                 R"(","display_name":"Model One · Ollama","allowed_efforts":["low","medium"]}])");
}

}  // namespace
}  // namespace brackmoor::engine::remote_access_unit
