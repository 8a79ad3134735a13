// The update service's routing of the update actions.
#include "engine/update/update_service.h"

#include <gtest/gtest.h>

namespace brackmoor::engine::update_unit {
namespace {

TEST(UpdateActionNames, ExactlyTheEightNamesAreUpdateActions) {
  for (const char* name : {"update-state", "update-check", "update-download", "update-cancel", "update-show-download",
                           "update-install", "update-apply", "core:update-auto-check"}) {
    // The name is streamed so that a failure tells which entry broke.
    EXPECT_TRUE(is_update_action(name)) << name;
  }
  // Near misses: wrong case, a trailing space, a bare prefix, a cut-off name, another core action
  // and nothing at all. Matching must be exact.
  for (const char* name : {"Update-State", "update-state ", "update-", "core:update-auto", "core:lock-services", ""}) {
    EXPECT_FALSE(is_update_action(name)) << name;
  }
}

}  // namespace
}  // namespace brackmoor::engine::update_unit
