// Which browser program a session runs: the one the user chose in the
// settings, else the first installed Chromium-family browser.
#pragma once

#include "common/errors/core_error.h"

#include <array>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

namespace brackmoor::browser {

/// Where the Chromium-family browsers install themselves on Linux, in the
/// order they are tried.
inline constexpr std::array<std::string_view, 7> kLinuxBrowserCandidates = {
    "/usr/bin/chromium",      "/usr/bin/chromium-browser",      "/usr/bin/google-chrome-stable",
    "/usr/bin/google-chrome", "/usr/bin/microsoft-edge-stable", "/usr/bin/brave-browser",
    "/snap/bin/chromium",
};

/// The refusal when no browser is configured or installed; it points to the setting.
inline constexpr std::string_view kNoBrowserText =
    "Zidedu Vada needs Chrome, Edge, Brave, or a Chromium runtime. Choose its executable in Configure "
    "\u2192 Browser.";

/// The configured executable when it is an absolute path to an existing
/// regular file (links followed), exactly as stored; else the first of
/// `candidates` that is. A configured text that is empty, relative or names
/// nothing usable is passed over without a word. Only reads metadata.
std::expected<std::filesystem::path, common::CoreError> find_browser_executable(
    std::string_view configured, std::span<const std::string_view> candidates = kLinuxBrowserCandidates);

}  // namespace brackmoor::browser
