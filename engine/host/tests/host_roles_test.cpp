// The desktop host the engine opens over its units' roles: a role the core
// cannot do without that nobody provides refuses the start, naming it; the
// roles with a default of their own may go unprovided; and the roles the
// units hand in reach the host beside the engine's own host actions.
#include "app-core/core/unit_tables.h"
#include "app-core/core/tests/support/fake_host.h"
#include "common/async/tests/support/async_test_support.h"
#include "engine/host/desktop_host.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brackmoor::engine::host_unit {
namespace {

using core::testing::FakeHost;

/// Leaves out none of the required roles.
constexpr std::size_t kNoneLeftOut = static_cast<std::size_t>(-1);

/// A role the core cannot do without, as its refusal names it, and how a
/// test provides the fake's.
struct RequiredRole {
  const char* words;
  std::function<void(core::ServiceRegistry&)> provide;
};

template <class Role>
RequiredRole required(const char* words, const std::shared_ptr<FakeHost>& fake, Role& role) {
  return {words, [fake, &role](core::ServiceRegistry& services) {
            (void)services.provide<Role>("test", std::shared_ptr<Role>(fake, &role));
          }};
}

class HostRolesTest : public common::async::testing::AsyncTest {
 protected:
  std::vector<RequiredRole> required_roles() {
    return {required<core::AppLockHost>("app lock", fake, fake->app_lock),
            required<core::CredentialHost>("credentials", fake, fake->credentials),
            required<core::EnvironmentHost>("environment", fake, fake->environment),
            required<core::ImageHost>("images", fake, fake->images),
            required<core::LocalHistoryHost>("local history", fake, fake->local_history),
            required<core::SavedChangeHost>("saved changes", fake, fake->saved_changes),
            required<core::ToolResultHost>("tool results", fake, fake->tool_results),
            required<core::UsageLedgerHost>("usage", fake, fake->usage)};
  }

  /// The engine's actions and every required role but the one at `left_out`.
  std::shared_ptr<core::ServiceRegistry> services_without(std::size_t left_out) {
    auto services = std::make_shared<core::ServiceRegistry>();
    (void)services->provide<core::ActionHost>("engine", std::shared_ptr<core::ActionHost>(fake, &fake->actions));
    std::vector<RequiredRole> roles = required_roles();
    for (std::size_t i = 0; i < roles.size(); ++i) {
      if (i != left_out) roles[i].provide(*services);
    }
    return services;
  }

  std::shared_ptr<FakeHost> fake = std::make_shared<FakeHost>();
};

TEST_F(HostRolesTest, ARequiredRoleNobodyProvidesRefusesTheStartNamingIt) {
  const std::vector<RequiredRole> roles = required_roles();
  for (std::size_t i = 0; i < roles.size(); ++i) {
    SCOPED_TRACE(roles[i].words);
    auto opened = open_desktop_host(services_without(i));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), common::CoreErrorKind::Invalid);
    EXPECT_EQ(opened.error().display(), std::string("No subsystem serves the host role ") + roles[i].words + ".");
  }
  // With none of them, the first is named.
  auto services = std::make_shared<core::ServiceRegistry>();
  auto opened = open_desktop_host(std::move(services));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), "No subsystem serves the host role app lock.");
}

TEST_F(HostRolesTest, TheChatIndexAndCommandJobsMayGoUnprovided) {
  auto opened = open_desktop_host(services_without(kNoneLeftOut));
  ASSERT_TRUE(opened) << opened.error().display();
  core::DesktopHost& host = **opened;
  EXPECT_EQ(&host.role<core::ActionHost>(), &fake->actions);
  EXPECT_EQ(&host.role<core::UsageLedgerHost>(), &fake->usage);
  // Their defaults answer, not a fake.
  auto searched = run(host.role<core::ChatIndexHost>().search_chat("c1", "needle", 8, 500'000, {}));
  ASSERT_FALSE(searched);
  EXPECT_EQ(searched.error().display(), "This action is not available.");
  EXPECT_FALSE(host.role<core::CommandJobHost>().command_jobs_running(std::nullopt));
  EXPECT_TRUE(fake->calls().empty());
}

// The engine provides its host actions after the units: a unit that
// provided the actions role itself refuses the start, naming itself.
TEST_F(HostRolesTest, TheEnginesActionsAreTheOnlyActionsRole) {
  auto services = std::make_shared<core::ServiceRegistry>();
  ASSERT_TRUE(services->provide<core::ActionHost>("rogue", std::shared_ptr<core::ActionHost>(fake, &fake->actions)));
  auto taken = services->provide<core::ActionHost>("engine start", std::shared_ptr<core::ActionHost>(fake, &fake->actions));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().display(),
            "The unit \"engine start\" provides core::ActionHost, which the unit \"rogue\" already provides.");
}

}  // namespace
}  // namespace brackmoor::engine::host_unit
