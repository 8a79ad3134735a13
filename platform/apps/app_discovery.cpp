#include "platform/apps/app_discovery.h"

#include "common/os/files.h"
#include "common/text/text.h"
#include "platform/apps/desktop_entry.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>

namespace brackmoor::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";
constexpr std::string_view kDefaultDataDirs = "/usr/local/share:/usr/share";
constexpr std::array<int, 4> kIconSizes{48, 32, 64, 128};

/// One entry of a folder listing, its type as the listing gave it.
struct ListedEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

/// What one scan carries from folder to folder.
struct ScanState {
  const AppDiscovery& discovery;
  const CancelFlag& cancel;
  std::vector<fs::path> search_path;
  std::size_t budget = kDiscoveryBudget;
  std::vector<InstalledApplication> found;

  bool full() const { return found.size() >= kMaxDiscoveredApplications; }
};

std::vector<std::string> split_list(std::string_view list) {
  std::vector<std::string> parts;
  while (true) {
    const auto colon = list.find(':');
    parts.emplace_back(list.substr(0, colon));
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return parts;
}

/// An existing regular file, links followed.
bool is_existing_regular_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_executable_file(const fs::path& path) {
  return is_existing_regular_file(path) && ::access(path.c_str(), X_OK) == 0;
}

/// The folder's entries within the budget, in listing order; empty when it
/// cannot be opened. Every entry read costs one unit.
OperationResult<std::vector<ListedEntry>> list_directory_within_budget(const fs::path& folder, ScanState& scan) {
  std::vector<ListedEntry> entries;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return entries;
  while (true) {
    if (scan.cancel.is_set()) {
      ::closedir(dir);
      return std::unexpected(OperationError::cancelled());
    }
    if (scan.budget == 0) break;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    --scan.budget;
    entries.push_back({std::string(name), entry->d_type});
  }
  ::closedir(dir);
  return entries;
}

/// The listing's type, or lstat's when the listing gave none.
unsigned char entry_type(const fs::path& path, unsigned char listed) {
  if (listed != DT_UNKNOWN) return listed;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return DT_UNKNOWN;
  if (S_ISDIR(info.st_mode)) return DT_DIR;
  if (S_ISREG(info.st_mode)) return DT_REG;
  return DT_UNKNOWN;
}

/// The program an Exec or TryExec names: an absolute path as it is, else
/// the first search folder holding it.
std::optional<fs::path> resolve_program(const std::string& program, const ScanState& scan, bool executable) {
  const auto usable = [executable](const fs::path& path) {
    return executable ? is_executable_file(path) : is_existing_regular_file(path);
  };
  const fs::path given(program);
  if (given.is_absolute()) return usable(given) ? std::optional(given) : std::nullopt;
  for (const auto& folder : scan.search_path) {
    fs::path candidate = folder / given;
    if (usable(candidate)) return candidate;
  }
  return std::nullopt;
}

fs::path data_home(const AppDiscovery& discovery) {
  if (const auto value = discovery.variable("XDG_DATA_HOME"); value && fs::path(*value).is_absolute()) {
    return fs::path(*value);
  }
  return discovery.home / ".local/share";
}

std::optional<fs::path> find_icon(const std::string& icon, const AppDiscovery& discovery) {
  const fs::path given(icon);
  const auto extension = given.extension().string();
  if (given.is_absolute() && (extension == ".png" || extension == ".ico" || extension == ".svg") &&
      is_existing_regular_file(given)) {
    return given;
  }
  std::string name = given.filename().string();
  while (name.ends_with(".png")) name.resize(name.size() - 4);
  while (name.ends_with(".svg")) name.resize(name.size() - 4);
  if (name.empty()) return std::nullopt;
  const std::array<fs::path, 4> bases{data_home(discovery) / "icons", "/usr/share/icons/hicolor",
                                      "/var/lib/flatpak/exports/share/icons/hicolor",
                                      discovery.home / ".local/share/flatpak/exports/share/icons/hicolor"};
  for (const int size : kIconSizes) {
    const std::string folder = std::to_string(size) + "x" + std::to_string(size) + "/apps";
    for (const auto& base : bases) {
      fs::path candidate = base / folder / (name + ".png");
      if (is_existing_regular_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

/// One .desktop file: read within its limit, parsed, its programs resolved.
void read_desktop_file(const fs::path& file, ScanState& scan) {
  auto content = common::os::read_bounded_file(file, kDesktopFileLimit);
  if (!content || !common::text::is_valid_utf8(*content)) return;
  auto entry = parse_desktop_entry(*content, scan.discovery.browsers);
  if (!entry) return;
  // TryExec names the program whose absence means the application is gone.
  if (entry->try_exec && (entry->try_exec->empty() || !resolve_program(*entry->try_exec, scan, true))) return;
  auto program = resolve_program(entry->program, scan, true);
  if (!program) return;
  InstalledApplication app;
  app.name = std::move(entry->name);
  app.path = std::move(*program);
  app.arguments = std::move(entry->arguments);
  app.desktop_file = file;
  if (entry->icon && !entry->icon->empty()) app.icon = find_icon(*entry->icon, scan.discovery);
  scan.found.push_back(std::move(app));
}

/// A folder of desktop entries and, `depth` levels down, its real sub-folders.
OperationResult<void> scan_folder(const fs::path& folder, int depth, ScanState& scan) {
  auto entries = list_directory_within_budget(folder, scan);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& listed : *entries) {
    if (scan.cancel.is_set()) return std::unexpected(OperationError::cancelled());
    if (scan.full()) return {};
    const fs::path path = folder / listed.name;
    const unsigned char type = entry_type(path, listed.type);
    if (type == DT_DIR) {
      if (depth > 0 && !listed.name.starts_with('.') && scan.budget > 0) {
        if (auto walked = scan_folder(path, depth - 1, scan); !walked) return walked;
      }
      if (scan.full() || scan.budget == 0) return {};
      continue;
    }
    if (type != DT_REG || path.extension() != ".desktop") continue;
    read_desktop_file(path, scan);
  }
  return {};
}

}  // namespace

std::optional<std::string> AppDiscovery::variable(std::string_view name) const {
  for (const auto& [key, value] : environment) {
    if (key == name) return value;
  }
  return std::nullopt;
}

AppDiscovery app_discovery_from(bool browsers, const std::vector<std::pair<std::string, std::string>>& environment) {
  AppDiscovery discovery;
  discovery.browsers = browsers;
  discovery.platform = DiscoveryPlatform::Linux;
  for (const std::string_view name : kDiscoveryEnvironmentNames) {
    for (const auto& [key, value] : environment) {
      if (key == name && common::text::is_valid_utf8(value)) {
        discovery.environment.emplace_back(key, value);
        break;
      }
    }
  }
  if (auto home = discovery.variable("HOME")) {
    discovery.home = *home;
  } else if (auto profile = discovery.variable("USERPROFILE")) {
    discovery.home = *profile;
  }
  return discovery;
}

AppDiscovery new_app_discovery(bool browsers) {
  std::vector<std::pair<std::string, std::string>> environment;
  for (const std::string_view name : kDiscoveryEnvironmentNames) {
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str())) environment.emplace_back(key, value);
  }
  return app_discovery_from(browsers, environment);
}

std::vector<fs::path> desktop_entry_roots(const AppDiscovery& discovery) {
  std::vector<fs::path> roots{data_home(discovery) / "applications"};
  const auto dirs = discovery.variable("XDG_DATA_DIRS");
  const std::string list = dirs && !dirs->empty() ? *dirs : std::string(kDefaultDataDirs);
  for (const auto& dir : split_list(list)) {
    // Relative entries are ignored, as the base directory rules ask.
    if (!dir.empty() && fs::path(dir).is_absolute()) roots.push_back(fs::path(dir) / "applications");
  }
  return roots;
}

OperationResult<std::vector<InstalledApplication>> scan_installed_applications(const AppDiscovery& discovery,
                                                                               const CancelFlag& cancel) {
  if (cancel.is_set()) return std::unexpected(OperationError::cancelled());
  ScanState scan{discovery, cancel, {}, kDiscoveryBudget, {}};
  const auto path = discovery.variable("PATH");
  for (const auto& folder : split_list(path ? *path : std::string(kDefaultSearchPath))) {
    // Only absolute folders: a relative one would find programs in the working folder.
    if (!folder.empty() && fs::path(folder).is_absolute()) scan.search_path.emplace_back(folder);
  }
  for (const auto& root : desktop_entry_roots(discovery)) {
    if (cancel.is_set()) return std::unexpected(OperationError::cancelled());
    if (scan.budget == 0 || scan.full()) break;
    if (auto walked = scan_folder(root, kDesktopFolderDepth, scan); !walked) return std::unexpected(walked.error());
  }
  return std::move(scan.found);
}

}  // namespace brackmoor::platform
