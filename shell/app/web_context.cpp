#include "shell/app/web_context.h"

#include <webkit2/webkit2.h>

namespace brackmoor::shell {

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
    WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(webkit_web_context_get_default());
    auto* made = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                 "memory-pressure-settings", settings, nullptr));
    webkit_memory_pressure_settings_free(settings);
    return made;
  }();
  return context;
}

}  // namespace brackmoor::shell
