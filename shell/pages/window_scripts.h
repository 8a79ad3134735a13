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

}  // namespace brackmoor::shell
