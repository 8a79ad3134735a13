/*
 * Builds a GIO launch context that unsets each variable listed for the web processes, so launched
 * programs do not inherit them.
 */
#include "shell/app/launch_context.h"

#include <gio/gio.h>

#include "shell/config/web_processes.h"

namespace brackmoor::shell {

GAppLaunchContext* new_launch_context() {
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const std::string& name : variables_for_web_processes()) g_app_launch_context_unsetenv(context, name.c_str());
  return context;
}

}  // namespace brackmoor::shell
