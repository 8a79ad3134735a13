#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "shell/app/launch_context.h"
#include "shell/app/web_context.h"
#include "shell/config/web_processes.h"

#include <cstdlib>
#include <string>

namespace brackmoor::shell {
namespace {

struct Read {
  unsigned limit;
  double conservative;
  double strict;
  double kill;
  double poll;
};

Read read(const WebMemoryPressure& pressure) {
  WebKitMemoryPressureSettings* settings = new_memory_pressure_settings(pressure);
  Read found{webkit_memory_pressure_settings_get_memory_limit(settings),
             webkit_memory_pressure_settings_get_conservative_threshold(settings),
             webkit_memory_pressure_settings_get_strict_threshold(settings),
             webkit_memory_pressure_settings_get_kill_threshold(settings),
             webkit_memory_pressure_settings_get_poll_interval(settings)};
  webkit_memory_pressure_settings_free(settings);
  return found;
}

// WebKit leaves a share as it was when it does not fit between the others:
// every value the program chose is the one the settings hold, and the web
// process is never killed for its memory.
TEST(WebContext, MemoryPressureSettingsHoldEveryChosenValue) {
  const struct {
    const char* what;
    WebMemoryPressure pressure;
  } cases[] = {
      {"the program's", kWebMemoryPressure},
      {"shares below WebKit's defaults", {.limit_mib = 512, .conservative = 0.1, .strict = 0.2, .poll_seconds = 1}},
      {"shares above them", {.limit_mib = 4096, .conservative = 0.6, .strict = 0.8, .poll_seconds = 10}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.what);
    const Read found = read(entry.pressure);
    EXPECT_EQ(found.limit, entry.pressure.limit_mib);
    EXPECT_DOUBLE_EQ(found.conservative, entry.pressure.conservative);
    EXPECT_DOUBLE_EQ(found.strict, entry.pressure.strict);
    EXPECT_DOUBLE_EQ(found.poll, entry.pressure.poll_seconds);
    EXPECT_DOUBLE_EQ(found.kill, 0);
  }
  EXPECT_LT(kWebMemoryPressure.conservative, kWebMemoryPressure.strict);
}

// A program the system starts for a file or an address gets the program's
// environment without what was set for the web processes alone.
TEST(LaunchContext, LeavesOutWhatWasSetForTheWebProcesses) {
  constexpr const char* kOurs = "BRACKMOOR_TEST_LAUNCH_WEB_ONLY";
  ::unsetenv(kOurs);
  set_for_web_processes(kOurs, "1");
  ::setenv("BRACKMOOR_TEST_LAUNCH_KEPT", "kept", 1);
  GAppLaunchContext* context = new_launch_context();
  gchar** environment = g_app_launch_context_get_environment(context);
  bool ours = false;
  bool kept = false;
  for (gchar** entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    ours = ours || text.starts_with(std::string(kOurs) + "=");
    kept = kept || text == "BRACKMOOR_TEST_LAUNCH_KEPT=kept";
  }
  g_strfreev(environment);
  g_object_unref(context);
  EXPECT_FALSE(ours);
  EXPECT_TRUE(kept);
  ::unsetenv(kOurs);
  ::unsetenv("BRACKMOOR_TEST_LAUNCH_KEPT");
}

}  // namespace
}  // namespace brackmoor::shell
