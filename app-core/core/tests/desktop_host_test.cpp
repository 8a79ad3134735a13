// The desktop host hands out each role by its type: the one a unit provided,
// else the role's own default, which answers as the desktop has always
// answered without the service; so do the defaults of the roles that units
// serve only in part.
#include "app-core/core/desktop_host.h"

#include "app-core/core/tests/support/fake_host.h"
#include "common/async/tests/support/async_test_support.h"
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brackmoor::core {
namespace {

using testing::FakeHost;

constexpr const char* kUnavailable = "This action is not available.";

std::string text(const Result<bj::value>& answer) {
  return answer ? common::json::to_string(*answer) : answer.error().display();
}

class DesktopHostTest : public common::async::testing::AsyncTest {
 protected:
  /// A host over a registry that holds only the fake app lock.
  std::shared_ptr<DesktopHost> with_only_the_app_lock() {
    auto services = std::make_shared<ServiceRegistry>();
    (void)services->provide<AppLockHost>("app lock", std::shared_ptr<AppLockHost>(fake, &fake->app_lock));
    return std::make_shared<DesktopHost>(std::move(services));
  }

  std::shared_ptr<FakeHost> fake = std::make_shared<FakeHost>();
};

TEST_F(DesktopHostTest, AProvidedRoleIsItsProvidersOwn) {
  auto host = fake->desktop();
  EXPECT_EQ(&host->role<ChatIndexHost>(), &fake->chat_index);
  EXPECT_EQ(&host->role<CommandJobHost>(), &fake->command_jobs);
  EXPECT_EQ(&host->role<CredentialHost>(), &fake->credentials);
}

TEST_F(DesktopHostTest, WithoutAProviderTheChatIndexAndCommandJobsAnswerFromTheirDefaults) {
  auto host = with_only_the_app_lock();
  ChatIndexHost& index = host->role<ChatIndexHost>();
  // Built once, the first time it is asked for.
  EXPECT_EQ(&index, &host->role<ChatIndexHost>());
  Chat chat;
  chat.id = "c1";
  index.index_chat(chat);
  index.unindex_chat("c1");
  EXPECT_EQ(text(run(index.search_chat("c1", "needle", 8, 500'000, {}))), kUnavailable);
  EXPECT_EQ(text(run(index.chat_memory_search({chat}, "needle", 8, 500'000))), kUnavailable);

  CommandJobHost& jobs = host->role<CommandJobHost>();
  EXPECT_EQ(&jobs, &host->role<CommandJobHost>());
  EXPECT_FALSE(jobs.command_jobs_running(std::nullopt));
  EXPECT_FALSE(jobs.command_jobs_running("p1"));
  run(jobs.stop_command_jobs("c1"));
  // Neither asked anything of the host.
  EXPECT_TRUE(fake->calls().empty());
}

TEST_F(DesktopHostTest, TheDefaultProjectMemoryAsksTheAppLockFirstAndThenListsNothing) {
  auto host = with_only_the_app_lock();
  ChatIndexHost& index = host->role<ChatIndexHost>();
  const std::string locked_text = "Wrenhollow is locked. Unlock it to continue.";
  bool locked = false;
  fake->app_lock.on_ensure_unlocked = [&]() -> Status {
    if (locked) return std::unexpected(CoreError::service(locked_text));
    return {};
  };
  struct Case {
    const char* operation;
    std::string unlocked;
  };
  const std::vector<Case> cases = {
      {"list", R"({"records":[],"total":0})"},
      {"LIST", kUnavailable},
      {"save", kUnavailable},
  };
  for (const Case& c : cases) {
    for (bool engaged : {true, false}) {
      SCOPED_TRACE(std::string(c.operation) + (engaged ? " locked" : " unlocked"));
      locked = engaged;
      fake->clear_calls();
      EXPECT_EQ(text(run(index.project_memory_operation(c.operation, "p1", "c1", {}, {}))),
                engaged ? locked_text : c.unlocked);
      EXPECT_EQ(fake->calls(), std::vector<std::string>{"ensure_unlocked"});
    }
  }

  // Asked together, each in turn, up to the first that failed.
  std::vector<MemoryOperation> together;
  for (const char* operation : {"list", "forget", "list"}) together.push_back({operation, {}});
  auto answers = run(index.project_memory_operations(std::move(together), "p1", "c1", {}));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(text(answers[0]), R"({"records":[],"total":0})");
  EXPECT_EQ(text(answers[1]), kUnavailable);
}

/// Roles that serve only what every unit serves today, leaving the rest to
/// the role's defaults.
struct TextsOnly final : SavedChangeHost {
  Status store_change_texts(bj::value&) override { return {}; }
  Status activity_detail_preview(bj::value&) override { return {}; }
};
struct LedgerOnly final : UsageLedgerHost {
  Task<Result<std::optional<bj::value>>> record_usage(bj::object) override { co_return std::nullopt; }
  Result<bj::value> project_usage_summaries(const std::vector<Project>&) override { return bj::value(); }
};

TEST_F(DesktopHostTest, ThePartsOfRolesWhoseServiceIsNotBuiltAnswerFromTheRolesDefaults) {
  TextsOnly texts;
  EXPECT_EQ(texts.cloud_edit_id_for_change("c1", "/work", "a.txt"), std::nullopt);

  LedgerOnly ledger;
  EXPECT_EQ(ledger.provider_account_limits("openai"), std::nullopt);
  run(ledger.refresh_provider_account_limits("openai"));
}

}  // namespace
}  // namespace brackmoor::core
