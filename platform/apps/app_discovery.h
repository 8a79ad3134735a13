// Installed application discovery: the context a scan reads (home folder,
// environment snapshot, kind), the entries it finds, and the bounded scan of
// the user's desktop entries.
#pragma once

#include "platform/cancel/cancel_flag.h"
#include "platform/cancel/operation_error.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brackmoor::platform {

/// The most entries one scan returns.
inline constexpr std::size_t kMaxDiscoveredApplications = 48;
/// Folder entries one scan may look at, shared by all its listings.
inline constexpr std::size_t kDiscoveryBudget = 2'048;
/// How far below an applications folder a scan descends.
inline constexpr int kDesktopFolderDepth = 2;

/// Which set of readers a scan uses (one byte: 0 macOS, 1 Windows, any
/// other value Linux). Only the Linux readers are built here.
enum class DiscoveryPlatform : std::uint8_t { MacOs = 0, Windows = 1, Linux = 2 };

/// The variables a context takes from the environment, in this order.
inline constexpr const char* kDiscoveryEnvironmentNames[] = {
    "HOME",         "USERPROFILE",       "HOMEDRIVE",   "HOMEPATH",   "PATH",          "LOCALAPPDATA", "APPDATA",
    "ProgramFiles", "ProgramFiles(x86)", "PROGRAMDATA", "SystemRoot", "XDG_DATA_HOME", "XDG_DATA_DIRS"};

/// What and where a scan looks; never changes once made.
struct AppDiscovery {
  std::filesystem::path home;  ///< HOME, else USERPROFILE, else empty
  /// The variables above that were set to valid text when the context was
  /// made, in the order of kDiscoveryEnvironmentNames; names compare exactly.
  std::vector<std::pair<std::string, std::string>> environment;
  bool browsers = false;  ///< the kind collected: editors (false) or browsers (true)
  DiscoveryPlatform platform = DiscoveryPlatform::Linux;

  /// The snapshot's value of `name` (exact case), when present.
  std::optional<std::string> variable(std::string_view name) const;
};

/// One application a scan found.
struct InstalledApplication {
  std::string name;                                   ///< the entry's Name, at most 180 characters
  std::filesystem::path path;                         ///< the resolved program file
  std::vector<std::string> arguments;                 ///< the Exec arguments after the program, field codes kept
  std::optional<std::filesystem::path> desktop_file;  ///< the .desktop file it came from
  std::optional<std::filesystem::path> icon;          ///< the icon file found for its Icon
  bool bundle = false;                                ///< an application bundle folder (never on Linux)
  bool operator==(const InstalledApplication&) const = default;
};

/// A context of the kind `browsers` from this process's environment; the
/// platform is Linux.
AppDiscovery new_app_discovery(bool browsers);
/// The same from a given environment (name, value pairs), for tests and
/// for callers holding a snapshot of their own.
AppDiscovery app_discovery_from(bool browsers, const std::vector<std::pair<std::string, std::string>>& environment);

/// The folders a Linux scan reads, in order: $XDG_DATA_HOME/applications
/// (else ~/.local/share/applications), then each of $XDG_DATA_DIRS (else
/// /usr/local/share:/usr/share) joined with "applications".
std::vector<std::filesystem::path> desktop_entry_roots(const AppDiscovery& discovery);

/// One synchronous scan: the complete list (maybe empty) in the order found,
/// or Cancelled; never a partial list. At most 48 entries, 2,048 folder
/// entries looked at, desktop files of at most 100,000 bytes, folders at
/// most two levels below a root. It only reads; it never starts a program.
OperationResult<std::vector<InstalledApplication>> scan_installed_applications(const AppDiscovery& discovery,
                                                                               const CancelFlag& cancel);

}  // namespace brackmoor::platform
