// The appearance every window starts with, read from the workspace's saved
// files in the data folder before the engine can answer. The reading never
// fails: whatever cannot be read gives the next source or the defaults.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brackmoor::shell {

/// The largest settings.json or workspace.json read; a larger one is
/// unreadable, so that a runaway file cannot stall a window's build.
inline constexpr std::uint64_t kAppearanceFileLimit = 4'194'304;

/// The boot appearance handed to a window.
struct Appearance {
  std::string palette = "brackmoor";         ///< "brackmoor", "zune" or "kin"
  std::optional<bool> animated_stars;        ///< as saved; none when unset
  std::optional<std::uint32_t> ui_scale;     ///< 70–140; none when unset or out of range
  std::optional<std::uint32_t> chat_scale;   ///< 70–140; none when unset or out of range
  friend bool operator==(const Appearance&, const Appearance&) = default;
};

/// The saved appearance: from settings.json when it names a palette and no
/// save is under way (persist-intent.json absent), else from workspace.json,
/// else the defaults; then normalised. Only regular files are read, never
/// through a link, each of at most kAppearanceFileLimit bytes.
Appearance read_boot_appearance(const std::filesystem::path& data_folder);

/// The compact JSON object handed to pages: "animatedStars", "chatScale",
/// "palette", "uiScale" in this order, null for what is unset.
std::string appearance_json(const Appearance& appearance);

}  // namespace brackmoor::shell
