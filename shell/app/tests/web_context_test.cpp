#include "shell/app/web_context.h"

#include "shell/app/launch_context.h"
#include "shell/config/web_processes.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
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

struct ScratchFolder {
  std::filesystem::path path;
  ScratchFolder() {
    std::string name = (std::filesystem::temp_directory_path() / "web-context-test-XXXXXX").string();
    path = ::mkdtemp(name.data());
  }
  ~ScratchFolder() { std::filesystem::remove_all(path); }
};

unsigned mode_of(const std::filesystem::path& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The pages' website data goes to the data folder's web view folder, made
// private (a looser one made so again); a link there is refused, and a
// manager without folders keeps nothing on disk.
TEST(WebsiteData, LivesInPrivateFoldersOfTheDataFolderAndNeverThroughALink) {
  ScratchFolder data;
  std::filesystem::create_directories(data.path / "web-view" / "cache");
  ::chmod((data.path / "web-view" / "cache").c_str(), 0755);
  auto folders = prepare_website_data(data.path);
  ASSERT_TRUE(folders) << folders.error().folder << ": " << folders.error().error.message();
  EXPECT_EQ(folders->data, data.path / "web-view" / "data");
  EXPECT_EQ(folders->cache, data.path / "web-view" / "cache");
  EXPECT_EQ(mode_of(folders->data), 0700u);
  EXPECT_EQ(mode_of(folders->cache), 0700u);

  WebKitWebsiteDataManager* manager = new_website_data_manager(&*folders);
  EXPECT_FALSE(webkit_website_data_manager_is_ephemeral(manager));
  EXPECT_EQ(std::string(webkit_website_data_manager_get_base_data_directory(manager)), folders->data.string());
  EXPECT_EQ(std::string(webkit_website_data_manager_get_base_cache_directory(manager)), folders->cache.string());
  g_object_unref(manager);

  ScratchFolder linked;
  ScratchFolder elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path, linked.path / "web-view");
  auto refused = prepare_website_data(linked.path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().folder, linked.path / "web-view" / "data");
  EXPECT_EQ(refused.error().error, std::errc::not_a_directory);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path));
  WebKitWebsiteDataManager* kept_nowhere = new_website_data_manager(nullptr);
  EXPECT_TRUE(webkit_website_data_manager_is_ephemeral(kept_nowhere));
  g_object_unref(kept_nowhere);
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
