/*
 * Picks a window's page from its label and builds its start script by joining text. Whatever is
 * inserted must already be a valid JavaScript expression, so strings go through write_string,
 * which quotes them, and the appearance comes ready-made from appearance_json.
 */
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

// The null test has to come first, since a string_view must not be built from null. "true" and "1
// " both leave automation off.
bool webkit_automation_switched_on(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

// A script error arrives as an ErrorEvent. A failed resource arrives as a plain event, so its
// message is the element's address, or its node name when it has none. defineProperty without
// writable keeps the page from replacing the array, while push can still add to it.
std::string_view page_fault_recorder_script() {
  // Captured on the window, so load failures (which do not bubble) are seen too.
  return "(()=>{const faults=[];"
         "Object.defineProperty(window,'__BRACKMOOR_TEST_PAGE_FAULTS__',{value:faults});"
         "const note=(kind,message)=>faults.push({kind,message:String(message)});"
         "addEventListener('error',(e)=>{if(e instanceof ErrorEvent)"
         "note('error',(e.message||'error')+' at '+(e.filename||'?')+':'+e.lineno);"
         "else{const t=e.target;note('load',(t&&(t.currentSrc||t.src||t.href))||String(t&&t.nodeName));}},true);"
         "addEventListener('unhandledrejection',(e)=>note('rejection',e.reason&&e.reason.message||e.reason));"
         "addEventListener('securitypolicyviolation',(e)=>"
         "note('policy',e.violatedDirective+' refused '+(e.blockedURI||'inline')),true);})();";
}

std::string startup_window_script(const Appearance& appearance) {
  return "window.__BRACKMOOR_BOOT_APPEARANCE__=" + appearance_json(appearance) + ";";
}

}  // namespace brackmoor::shell
