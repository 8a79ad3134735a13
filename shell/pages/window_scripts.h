// What the shell's windows are built with besides their options: the page
// each kind loads and the initialisation script that sets the window
// globals before any script of the page runs.
#pragma once

#include <string>
#include <string_view>

#include "shell/pages/boot_appearance.h"

namespace brackmoor::shell {

/// The page of the main window.
inline constexpr std::string_view kMainWindowPage = "brackmoor://localhost/index.html";
/// The page of every pet window.
inline constexpr std::string_view kPetWindowPage = "brackmoor://localhost/src/pet.html";

/// The page a window built on the engine's request loads: the pet page for
/// a label beginning "pet-", the main page for every other label.
std::string_view app_window_page(std::string_view label);

/// The script of a main or pet window: `__BRACKMOOR_PLATFORM__` ("linux"),
/// `__BRACKMOOR_WINDOW__` (the label as a JSON string) and
/// `__BRACKMOOR_BOOT_APPEARANCE__`.
std::string app_window_script(std::string_view label, const Appearance& appearance);

/// The script of the start-up window: the boot appearance only.
std::string startup_window_script(const Appearance& appearance);

/// The name of the automation switch: set to "1", the main and pet windows
/// may be driven by WebKitWebDriver.
inline constexpr std::string_view kWebKitAutomationSwitch = "BRACKMOOR_TEST_WEBKIT_AUTOMATION";

/// Whether `value` (the switch's environment value, null when unset) turns
/// automation on: exactly "1".
bool webkit_automation_switched_on(const char* value);

/// The script that, under automation, keeps every fault of a main or pet
/// page from its start in the read-only array `__BRACKMOOR_TEST_PAGE_FAULTS__`:
/// {"kind": "error"|"rejection"|"load"|"policy", "message"} for an uncaught
/// error, an unhandled rejection, a resource that failed to load and a
/// securitypolicyviolation event.
std::string_view page_fault_recorder_script();

}  // namespace brackmoor::shell
