// The shell's compiled-in application configuration: its names, version,
// identifier, package information and default window icon. Nothing of it
// is read from disk or the environment.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/config/semantic_version.h"

namespace brackmoor::shell {

/// The product's display name.
inline constexpr std::string_view kProductName = "Wrenhollow";
/// The shell's version text.
inline constexpr std::string_view kShellVersion = "0.9.2";
/// The reverse-domain name that tells this application apart from others.
inline constexpr std::string_view kApplicationId = "org.wrenhollow.Wrenhollow";
/// The package name of the shell.
inline constexpr std::string_view kPackageName = "brackmoor-live-native";
/// Side of the square default window icon, in pixels.
inline constexpr std::uint32_t kDefaultIconSide = 32;

/// What the configuration record sets; everything else stays at the
/// toolkit's defaults.
struct ShellConfig {
  std::string product_name;  ///< the application's display name
  std::string version;       ///< the version text
  std::string identifier;    ///< the reverse-domain application identifier
  /// Windows opened from configuration: none, the start-up code creates each one.
  std::vector<std::string> configured_windows;
  /// Content security policy added to served pages: none, so the start-up
  /// page's inline script runs.
  bool content_security_policy = false;
  bool asset_protocol = false;           ///< pages read no local file by path
  bool freeze_prototype = false;         ///< page prototypes stay unfrozen
  bool tray_icon = false;                ///< no tray icon
  bool global_script_interface = true;   ///< the script interface is one global object on every page
  /// Icon files for installers, relative to the configuration's folder.
  std::vector<std::string> bundle_icons;
};

/// The name and version the application reports.
struct PackageInfo {
  std::string name;             ///< the product name
  SemanticVersion version;      ///< the parsed version
  std::string authors;          ///< present and empty
  std::string description;      ///< present and empty
  std::string package_name;     ///< "brackmoor-live-native"
};

/// The application context handed to the windowed application once.
struct ShellContext {
  ShellConfig config;    ///< the configuration record
  PackageInfo package;   ///< the package information
  /// 32 × 32 RGBA pixels, straight alpha, rows top to bottom; corners transparent.
  std::span<const std::uint8_t> default_window_icon;
};

/// The default window icon's pixels, embedded in the program.
std::span<const std::uint8_t, kDefaultIconSide * kDefaultIconSide * 4> default_window_icon();

/// Builds the context from the compiled-in values; a version text that
/// does not parse is the parser's error.
std::expected<ShellContext, std::string> generate_shell_context();

}  // namespace brackmoor::shell
