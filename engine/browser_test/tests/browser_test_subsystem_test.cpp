// The browser's test method over a real core: the desktop's refusals, the
// local-preview question a chat's request puts to the user through the
// core's approvals, its answers, the app lock and the app's close.
#include "engine/browser_test/browser_test_subsystem.h"

#include "app-core/core/chat_context.h"
#include "app-core/core/dispatch.h"
#include "app-core/core/tests/support/core_test.h"
#include "browser/policy/system_resolver.h"
#include "common/json/json.h"
#include "engine/browser/open_proxies.h"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace brackmoor::engine {
// A namespace of its own: the engine's test files are compiled in batches.
namespace browser_test_subsystem_test {

using common::CoreError;
using common::Result;
using common::async::testing::eventually;
using common::async::testing::kWaitBound;
using core::testing::parse;
namespace bj = boost::json;

constexpr const char* kBlocked =
    "This address is blocked by browser settings ({}). Local development URLs need an exact origin in Configure "
    "\u2192 Browser.";

std::string blocked(std::string_view reason) {
  std::string text = kBlocked;
  text.replace(text.find("{}"), 2, reason);
  return text;
}

/// Whether something listens on 127.0.0.1:port.
bool listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

class BrowserTestUnitTest : public core::testing::CoreTest {
 protected:
  void SetUp() override {
    core = open_sample();
    mark_ready(*core);
    ASSERT_TRUE(cell->bind_application_core(core));
    // The core hides the shared browser before it shows a question.
    host->actions.on_host_action = [](const std::string&, const bj::object&,
                                      const core::HostActionContext&) -> Result<core::HostActionOutcome> {
      return core::HostActionOutcome{};
    };
  }

  const core::HostMethodRow& row() const { return unit.host_methods.at(0); }
  /// The outcome of the named row for `args`, from no chat.
  Result<core::HostActionOutcome> call(std::string_view name, std::string args) {
    for (const auto& each : unit.host_methods) {
      if (each.name != name) continue;
      auto pending = boost::asio::co_spawn(
          runtime.make_strand(),
          each.handler(parse(args).as_object(), core::HostActionContext{.chat_id = std::nullopt, .project = std::nullopt, .access = std::nullopt, .scope = core::new_cancel_scope()}),
          boost::asio::use_future);
      if (pending.wait_for(kWaitBound) != std::future_status::ready)
        return std::unexpected(CoreError::service("no answer"));
      return pending.get();
    }
    return std::unexpected(CoreError::service("no row"));
  }

  /// Starts the method for `args`, from the chat when one is named.
  std::future<Result<core::HostActionOutcome>> start(std::string args, std::optional<std::string> chat) {
    auto parsed = parse(args).as_object();
    core::HostActionContext context = chat ? core::resolve_chat_workspace(*core, chat, std::nullopt)
                                           : core::HostActionContext{.chat_id = std::nullopt, .project = std::nullopt, .access = std::nullopt, .scope = core::new_cancel_scope()};
    return boost::asio::co_spawn(runtime.make_strand(), row().handler(std::move(parsed), std::move(context)),
                                 boost::asio::use_future);
  }
  /// Its answer: "ok" or the refusal's text.
  std::string answer(std::string args, std::optional<std::string> chat = std::nullopt) {
    auto pending = start(std::move(args), std::move(chat));
    if (pending.wait_for(kWaitBound) != std::future_status::ready) return "no answer";
    auto outcome = pending.get();
    return outcome ? "ok" : outcome.error().display();
  }
  /// The authorization's answer over `session`'s policy.
  std::string answer_of_authorize(const std::string& session, const std::string& url) {
    return answer(R"({"session":")" + session + R"(","url":")" + url + R"("})");
  }
  /// The question shown to the window, once it is.
  bj::object question() {
    EXPECT_TRUE(run(eventually([&] { return !events->types().empty(); })));
    auto shown = events->taken();
    EXPECT_EQ(shown.size(), 1u);
    return shown.empty() ? bj::object() : shown[0].as_object();
  }
  void reply(const bj::object& question, bool accept) {
    bj::object args{{"id", question.at("id")}, {"accept", accept}};
    ASSERT_TRUE(run(core::dispatch_core_command(core, "approval", bj::value(std::move(args)))));
  }

  std::shared_ptr<core::CoreHandleCell> cell = std::make_shared<core::CoreHandleCell>();
  std::atomic<bool> locked{false};
  std::shared_ptr<OpenProxies> proxies = std::make_shared<OpenProxies>();
  std::shared_ptr<BrowserServices> services = std::make_shared<BrowserServices>(
      BrowserServices{.resolver = std::make_shared<browser::SystemResolver>(), .proxies = proxies});
  core::Subsystem unit =
      browser_test_subsystem({.browser = services,
                              .core_cell = cell,
                              .app_locked = [this] { return locked.load(); }});
  std::shared_ptr<core::AppCore> core;
};

TEST_F(BrowserTestUnitTest, TheDesktopsRefusalsNameTheirReason) {
  EXPECT_EQ(row().name, "test:browser-authorize");
  const std::pair<const char*, const char*> kCases[] = {
      {"http://app.local/", "private or internal hostnames require exact origin approval"},
      {"ftp://example.com/", "URL protocol is not allowed"},
      {"http://192.168.1.20/", "private, reserved, or non-unicast addresses are blocked"},
      {"http://[::ffff:127.0.0.1]/", "private, reserved, or non-unicast addresses are blocked"},
      {"http://u:p@127.0.0.1:8000/", "credentials embedded in URLs are never allowed"},
  };
  for (const auto& [url, reason] : kCases) {
    EXPECT_EQ(answer(R"({"url":")" + std::string(url) + R"("})"), blocked(reason)) << url;
  }
  EXPECT_EQ(answer(R"({"url":"http://127.0.0.1:8000/"})"), "ok");
  EXPECT_EQ(answer(R"({"session":"nope","url":"http://127.0.0.1:8000/"})"), "Unknown browser test session.");
  EXPECT_TRUE(events->types().empty());
}

TEST_F(BrowserTestUnitTest, AWorkspaceChatIsAskedAndItsNoRefuses) {
  for (const bool accept : {false, true}) {
    SCOPED_TRACE(accept);
    auto pending = start(R"({"url":"http://127.0.0.1:8000/index.html"})", "c1");
    const bj::object shown = question();
    EXPECT_EQ(common::json::to_string(shown),
              R"({"chatId":"c1","title":"Open local project preview","detail":"Allow this chat to view )"
              R"(http://127.0.0.1:8000? This grants only this exact origin for this browser session.",)"
              R"("path":"/srv/site","type":"approval","id":")" +
                  std::string(shown.at("id").as_string()) + R"("})");
    reply(shown, accept);
    ASSERT_EQ(pending.wait_for(kWaitBound), std::future_status::ready);
    auto outcome = pending.get();
    EXPECT_EQ(outcome ? "ok" : outcome.error().display(), accept ? "ok" : "Local preview origin access was declined.");
    events->taken();
  }
}

TEST_F(BrowserTestUnitTest, AFullChatIsNotAskedAndTheLockAndTheCloseRefuse) {
  EXPECT_EQ(answer(R"({"url":"http://[::1]:5173/"})", "c3"), "ok");
  EXPECT_TRUE(events->types().empty());
  // The app locks while the question is open: the yes does not count.
  auto pending = start(R"({"url":"http://127.0.0.1:8000/"})", "c1");
  const bj::object shown = question();
  locked = true;
  reply(shown, true);
  ASSERT_EQ(pending.wait_for(kWaitBound), std::future_status::ready);
  auto outcome = pending.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), CoreError::service("Wrenhollow is locked. Unlock it to continue."));
  locked = false;
  run(unit.hooks.shutdown());
  EXPECT_EQ(answer(R"({"url":"http://127.0.0.1:8000/"})"), "The app is closing.");
  // What needs no grant is only evaluated.
  EXPECT_EQ(answer(R"({"url":"http://192.168.1.20/"})"),
            blocked("private, reserved, or non-unicast addresses are blocked"));
}

TEST_F(BrowserTestUnitTest, AProxySessionOpensWithItsLoginAndClosesOnce) {
  auto opened = call("test:browser-proxy-open", R"({"allowedOrigins":["http://127.0.0.1:8001"]})");
  ASSERT_TRUE(opened) << opened.error().display();
  const bj::object& answer = opened->value.as_object();
  EXPECT_EQ(answer.size(), 4u);
  EXPECT_EQ(answer.at("username"), "brackmoor");
  EXPECT_EQ(answer.at("password").as_string().size(), 43u);
  EXPECT_GT(answer.at("port").to_number<int>(), 0);
  const std::string session(answer.at("session").as_string());
  // The configured origin needs no grant within the session.
  EXPECT_EQ(answer_of_authorize(session, "http://127.0.0.1:8001/"), "ok");
  auto closed = call("test:browser-proxy-close", R"({"session":")" + session + R"("})");
  EXPECT_TRUE(closed) << closed.error().display();
  EXPECT_FALSE(listening(answer.at("port").to_number<int>()));
  for (const char* args : {R"({"session":"nope"})", R"({})"}) {
    auto again = call("test:browser-proxy-close", args);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "Unknown browser test session.");
  }
  EXPECT_FALSE(proxies->take(session));
  auto refused = call("test:browser-proxy-open", R"({"allowedOrigins":["http://127.0.0.1:8001/x"]})");
  EXPECT_FALSE(refused);
}

TEST_F(BrowserTestUnitTest, TheBrowserUnitsShutdownClosesEveryOpenProxy) {
  std::vector<int> ports;
  for (int i = 0; i < 2; ++i) {
    auto opened = call("test:browser-proxy-open", "{}");
    ASSERT_TRUE(opened);
    ports.push_back(opened->value.at("port").to_number<int>());
    EXPECT_TRUE(listening(ports.back()));
  }
  run(browser_subsystem(services).hooks.shutdown());
  EXPECT_TRUE(proxies->take_all().empty());
  for (const int port : ports) EXPECT_FALSE(listening(port)) << port;
}

}  // namespace browser_test_subsystem_test
}  // namespace brackmoor::engine
