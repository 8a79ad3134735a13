#include "shell/pages/window_scripts.h"

#include "common/json/json.h"
#include "shell/pages/page_origin.h"
#include "updates/platform.h"

namespace brackmoor::shell {

std::string_view app_window_page(std::string_view label) {
  return is_pet_label(label) ? kPetWindowPage : kMainWindowPage;
}

std::string app_window_script(std::string_view label, const Appearance& appearance) {
  std::string script = "window.__BRACKMOOR_PLATFORM__=";
  common::json::write_string(script, updates::kPlatform);
  script += ";window.__BRACKMOOR_WINDOW__=";
  common::json::write_string(script, label);
  script += ";window.__BRACKMOOR_BOOT_APPEARANCE__=";
  script += appearance_json(appearance);
  script += ';';
  return script;
}

std::string startup_window_script(const Appearance& appearance) {
  return "window.__BRACKMOOR_BOOT_APPEARANCE__=" + appearance_json(appearance) + ";";
}

}  // namespace brackmoor::shell
