#include "shell/app/web_context.h"

#include "common/os/files.h"
#include "shell/startup/data_folder.h"

#include <webkit2/webkit2.h>

#include <cstdio>

namespace brackmoor::shell {

std::expected<WebsiteDataFolders, WebsiteDataError> prepare_website_data(const std::filesystem::path& data_folder) {
  const std::filesystem::path root = data_folder / kWebsiteDataFolder;
  WebsiteDataFolders folders{.data = root / "data", .cache = root / "cache"};
  for (const std::filesystem::path* folder : {&folders.data, &folders.cache}) {
    if (auto made = common::os::ensure_private_dir(*folder); !made) {
      return std::unexpected(WebsiteDataError{.folder = *folder, .error = made.error()});
    }
  }
  return folders;
}

WebKitWebsiteDataManager* new_website_data_manager(const WebsiteDataFolders* folders) {
  if (folders == nullptr) return webkit_website_data_manager_new_ephemeral();
  return webkit_website_data_manager_new("base-data-directory", folders->data.c_str(), "base-cache-directory",
                                         folders->cache.c_str(), nullptr);
}

WebKitMemoryPressureSettings* new_memory_pressure_settings(const WebMemoryPressure& pressure) {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, pressure.limit_mib);
  // WebKit takes a share only while the conservative one stays at most the
  // strict one (the kill share stays off): the strict share goes first when
  // it is not below the conservative share held, else second.
  if (pressure.strict >= webkit_memory_pressure_settings_get_conservative_threshold(settings)) {
    webkit_memory_pressure_settings_set_strict_threshold(settings, pressure.strict);
    webkit_memory_pressure_settings_set_conservative_threshold(settings, pressure.conservative);
  } else {
    webkit_memory_pressure_settings_set_conservative_threshold(settings, pressure.conservative);
    webkit_memory_pressure_settings_set_strict_threshold(settings, pressure.strict);
  }
  webkit_memory_pressure_settings_set_poll_interval(settings, pressure.poll_seconds);
  return settings;
}

WebKitWebContext* shell_web_context() {
  static WebKitWebContext* const context = [] {
    WebKitMemoryPressureSettings* settings = new_memory_pressure_settings(kWebMemoryPressure);
    webkit_website_data_manager_set_memory_pressure_settings(settings);
    // A folder that cannot be made leaves the pages' storage in memory, never
    // in the user's own folder; a data folder that cannot be made fails the
    // start with its own word.
    WebKitWebsiteDataManager* data = nullptr;
    if (auto data_folder = prepare_data_folder(resolve_data_folder())) {
      auto folders = prepare_website_data(*data_folder);
      if (!folders) {
        std::fprintf(stderr, "The pages' website data is not kept: %s: %s\n", folders.error().folder.c_str(),
                     common::os::describe_error(folders.error().error).c_str());
      }
      data = new_website_data_manager(folders ? &*folders : nullptr);
    } else {
      data = new_website_data_manager(nullptr);
    }
    auto* made = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                 "memory-pressure-settings", settings, nullptr));
    g_object_unref(data);
    webkit_memory_pressure_settings_free(settings);
    return made;
  }();
  return context;
}

}  // namespace brackmoor::shell
