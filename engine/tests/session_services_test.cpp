// The values the desktop session hands to application start.
#include "engine/unit/session_services.h"

#include <gtest/gtest.h>

#include <memory>

namespace brackmoor::engine {
namespace {

TEST(DesktopSessionServices, HandOutTheSessionsRuntimeAndNoGitOverrides) {
  auto runtime = std::make_shared<const updates::UpdateRuntime>();
  std::shared_ptr<const SessionServices> services =
      std::make_shared<const DesktopSessionServices>("/opt/brackmoor/runtime/payload", "0.9.2", runtime);

  // Each call is another holder of the same runtime, and the session keeps its own.
  auto first = services->update_runtime();
  auto second = services->update_runtime();
  EXPECT_EQ(first, runtime);
  EXPECT_EQ(second, runtime);
  EXPECT_EQ(runtime.use_count(), 4);

  for (int call = 0; call < 2; ++call) {
    GitOptions options = services->git_options();
    EXPECT_FALSE(options.git_executable.has_value());
    EXPECT_EQ(options.hosting_client, nullptr);
  }
}

}  // namespace
}  // namespace brackmoor::engine
