#include "browser-controller/pages/process_guard.h"

namespace brackmoor::browser {

void release_browser_process(BrowserController& controller) { drop_browser_controller(controller); }

}  // namespace brackmoor::browser
