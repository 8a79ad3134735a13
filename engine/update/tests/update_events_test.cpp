// The update state reaching the main window: one skippable "update" event
// per change while the app is unlocked, none while it is locked.
#include "common/json/json.h"
#include "engine/tests/support/engine_test_support.h"
#include "engine/update/update_service.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brackmoor::engine::update_unit {
namespace {

using engine::testing::HeldLink;

// The listener holds `locked` by reference, so flipping the variable between two calls changes
// what the same listener does with the same state.
TEST(UpdateEvents, EachChangeReachesTheMainWindowOnlyWhileUnlocked) {
  HeldLink held;
  bool locked = true;
  update_unit::StateListener listener = update_unit::update_state_listener([&locked] { return locked; }, held.link);
  update_unit::CoordinatorState state;
  state.phase = update_unit::UpdatePhase::Downloading;
  state.installed_version = "1.0.0";
  state.available_version = "1.0.1";
  // NaN has no JSON form, so the event is expected to carry null for progress.
  state.progress = std::numeric_limits<double>::quiet_NaN();
  state.bytes_downloaded = 7;
  state.total_bytes = 9;

  listener(state);
  EXPECT_TRUE(held.take_lines().empty());

  locked = false;
  listener(state);
  const auto lines = held.take_lines();
  // Exactly one line shows that the event from the locked call was dropped, not held back and sent
  // after unlocking.
  ASSERT_EQ(lines.size(), 1u);
  // The test never sets updateKind, automaticInstallAvailable, notes or error, so their expected
  // values pin what an otherwise untouched state produces.
  EXPECT_EQ(engine::testing::parse_line(lines[0]),
            common::json::parse(R"({"type":"event","window":"main","channel":"brackmoor:event","value":{)"
                                R"("type":"update","state":{"phase":"downloading","installedVersion":"1.0.0",)"
                                R"("availableVersion":"1.0.1","updateKind":"code","automaticInstallAvailable":true,)"
                                R"("progress":null,"bytesDownloaded":7,"totalBytes":9,"notes":null,"error":null}}})")
                .value());
}

}  // namespace
}  // namespace brackmoor::engine::update_unit
