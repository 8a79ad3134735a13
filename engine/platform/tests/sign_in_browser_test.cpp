/*
 * Runs a Codex sign-in link from the platform's browser listing to the launch of a real process,
 * with a shell script standing in as the browser. The fixture writes that script and a desktop
 * entry for it into a temporary data directory, points application discovery there, and wires the
 * sign-in unit's two browser callbacks to the platform service. The test takes a browser id from
 * the listing, starts a scripted sign-in, and opens the attempt's link with an unknown id and then
 * with the listed one. The script's output file shows what was launched.
 */
#include "app-core/core/tests/support/core_test.h"
#include "app-core/core/tests/support/quiet_chain_end.h"
#include "engine/codex_sign_in/codex_sign_in_unit.h"
#include "engine/codex_sign_in/tests/support/sign_in_test_support.h"
#include "engine/platform/platform_actions.h"
#include "platform/apps/app_discovery.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace brackmoor::engine::platform_unit {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using codex_sign_in_unit::testing::kSignInUrl;
using namespace std::chrono_literals;

// The chain's end: the platform serves the listed browsers, so nothing here
// may reach it.
class UnreachedChain final : public core::testing::QuietChainEnd {
 public:
  Task<Result<core::HostActionOutcome>> handle_native_action(std::string method, bj::object,
                                                             core::HostActionContext) override {
    // ADD_FAILURE marks the test as failed without returning, so the coroutine can still finish
    // with an ordinary error for its caller.
    ADD_FAILURE() << method << " reached the chain";
    co_return std::unexpected(common::CoreError::invalid("unreached"));
  }
};

// The Codex sign-in's pages over the platform's listed browsers: an
// installed browser (a desktop entry of a fake that writes down its
// arguments) opens the attempt's link.
class SignInBrowserTest : public core::testing::CoreTest {
 protected:
  SignInBrowserTest() {
    core = open();
    (void)cell->bind_application_core(core);
    const fs::path applications = data.path() / "share" / "applications";
    fs::create_directories(applications);
    const fs::path browser = data.path() / "browser.sh";
    // The script writes each argument on a line of its own, so a link that was split or joined by
    // extra arguments would change the file's content.
    std::ofstream(browser) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << argv_file.string() << "\n";
    // The entry's Exec runs the script directly, which needs the execute permission.
    fs::permissions(browser, fs::perms::owner_all);
    std::ofstream(applications / "fox.desktop")
        << "[Desktop Entry]\nType=Application\nName=Firefox Test\nExec=" << browser.string() << " %U\n";

    service->locked = [] { return false; };
    service->host.ensure_unlocked = []() -> std::expected<void, std::string> { return {}; };
    // All the search directories lie under the test's data directory, and "none" is not created
    // here. Browsers installed on the machine therefore stay out of the listing, and the test can
    // expect exactly one entry.
    service->browsers = std::make_shared<platform::ApplicationListing>(platform::ListingParts{
        .discovery = platform::app_discovery_from(true, {{"HOME", data.path().string()},
                                                         {"XDG_DATA_HOME", (data.path() / "share").string()},
                                                         {"XDG_DATA_DIRS", (data.path() / "none").string()}}),
        .icons = {},
        .pool = &runtime.blocking_pool(),
        .clock = {},
        .scanner = {}});
    service->pool = &runtime.blocking_pool();

    codex_sign_in_unit::CodexSignInParts parts;
    parts.core_cell = cell;
    parts.is_app_locked = [] { return false; };
    parts.emit_event = events.sink();
    parts.send_host_request = [](std::string, bj::value, core::CancelHandle) -> Task<Result<bj::value>> {
      co_return bj::value(nullptr);
    };
    parts.chain = std::make_shared<UnreachedChain>();
    // The callbacks hold their own shared reference to the service, so they don't depend on the
    // fixture object itself.
    parts.open_login_browser = [service = service](bj::object args, core::HostActionContext context) {
      return handle_platform_action(service, "core:open-login-browser", std::move(args), std::move(context));
    };
    parts.open_in_login_browser = [service = service](std::string url, std::string browser, std::string host,
                                                      core::CancelHandle scope) {
      return open_in_listed_browser(service, std::move(url), std::move(browser), std::move(host), std::move(scope));
    };
    parts.sign_in = sign_in.runner();
    parts.clock = clock;
    unit = codex_sign_in_unit::make_codex_sign_in_unit(std::move(parts));
  }
  ~SignInBrowserTest() override {
    // Dropping the unit comes before the wait: the scripted sign-in reports until it is cancelled,
    // so waiting while the unit still held it could not succeed.
    unit = core::Unit{};
    EXPECT_TRUE(sign_in.wait_all_ended());
  }

  // Finds the unit's row by name and runs its handler to the end, as a host request with an empty
  // context would. The arguments must be the text of a JSON object, since as_object throws for
  // another kind.
  Result<bj::value> call(std::string_view name, std::string_view args) {
    for (const core::HostMethodRow& row : unit.host_methods) {
      if (row.name != name) continue;
      auto outcome = run(row.handler(bj::parse(args).as_object(), core::HostActionContext{}));
      if (!outcome) return std::unexpected(outcome.error());
      return std::move(outcome->value);
    }
    return std::unexpected(common::CoreError::invalid("no row"));
  }

  std::string browser_argv() {
    // The browser is a separate process, so its file may appear after the call has answered. The
    // wait is at most 400 times 10 ms, about 4 seconds; without a file the result is an empty
    // string.
    for (int n = 0; n < 400 && !fs::exists(argv_file); ++n) std::this_thread::sleep_for(10ms);
    std::ifstream in(argv_file);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path argv_file = data.path() / "argv.txt";
  std::shared_ptr<core::AppCore> core;
  std::shared_ptr<core::CoreHandleCell> cell = std::make_shared<core::CoreHandleCell>();
  std::shared_ptr<codex_sign_in_unit::testing::ManualClock> clock = std::make_shared<codex_sign_in_unit::testing::ManualClock>();
  codex_sign_in_unit::testing::ScriptedSignIn sign_in;
  codex_sign_in_unit::testing::RecordedEvents events;
  std::shared_ptr<PlatformService> service = std::make_shared<PlatformService>();
  core::Unit unit;
};

TEST_F(SignInBrowserTest, ASignInLinkOpensInTheListedBrowserChosenForIt) {
  core::HostActionContext context;
  auto listed = run(handle_platform_action(service, "login-browsers", bj::object(), context));
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->value.as_array().size(), 1u) << bj::serialize(listed->value);
  const std::string browser(listed->value.as_array().at(0).at("id").as_string());

  // The plan must be in place before codex-login starts the run that follows it.
  sign_in.plan(codex_sign_in_unit::testing::report_until_cancelled(std::string(codex_sign_in_unit::testing::kSignInUrl)));
  auto started = call("codex-login", R"({"kind":"codex","name":"Codex"})");
  ASSERT_TRUE(started) << started.error().display();
  const std::string attempt(started->at("attemptId").as_string());
  const std::string with_attempt = R"({"attemptId":")" + attempt + R"(","browserId":")";

  // An unknown id is refused but leaves the attempt usable: the next call opens the same attempt
  // with the listed id.
  auto unknown = call("codex-login-open", with_attempt + R"(0123456789abcdef01234567"})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "That browser is no longer available.");
  auto opened = call("codex-login-open", with_attempt + browser + "\"}");
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(bj::serialize(*opened), R"({"opened":true})");
  EXPECT_EQ(browser_argv(), std::string(kSignInUrl) + "\n");
}

}  // namespace
}  // namespace brackmoor::engine::platform_unit
