// The one web context of the program's windows, made by the program rather
// than WebKit's default, so that its web processes take the program's
// memory-pressure settings: past a share of the limit they let go of their
// caches, and past a higher share they also collect the script heap and
// give freed pages back, where WebKit's defaults reckon with the whole
// machine's memory and look only every 30 seconds.
// Its website data (the pages' local storage, IndexedDB, caches) lives in the
// data folder, so each data folder has its own and removing the folder
// removes them.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitMemoryPressureSettings WebKitMemoryPressureSettings;
typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;

namespace brackmoor::shell {

/// The data folder's folder of the web views' website data.
inline constexpr const char* kWebsiteDataFolder = "web-view";

/// Where the web views keep their website data.
struct WebsiteDataFolders {
  /// Local storage, IndexedDB and the other kept data.
  std::filesystem::path data;
  /// The caches.
  std::filesystem::path cache;
};

/// A website data folder that could not be made, and why.
struct WebsiteDataError {
  std::filesystem::path folder;
  std::error_code error;
};

/// Makes "web-view/data" and "web-view/cache" in `data_folder` private
/// folders (0700) and answers them; the first that cannot be a real folder
/// of this user's is the error (a link in its place is refused).
std::expected<WebsiteDataFolders, WebsiteDataError> prepare_website_data(const std::filesystem::path& data_folder);

/// A new website data manager over `folders`, or one that keeps nothing on
/// disk when there are none (null); owned by the caller (g_object_unref).
WebKitWebsiteDataManager* new_website_data_manager(const WebsiteDataFolders* folders);

/// What the windows' web processes are told of their memory.
struct WebMemoryPressure {
  /// The limit the thresholds are shares of, in MiB.
  unsigned limit_mib;
  /// The share past which caches are let go of.
  double conservative;
  /// The share past which everything that can be let go of is.
  double strict;
  /// How often the process looks at its memory, in seconds.
  double poll_seconds;
};

inline constexpr WebMemoryPressure kWebMemoryPressure{
    .limit_mib = 1024, .conservative = 0.1, .strict = 0.15, .poll_seconds = 3.0};

/// A new settings record of `pressure`, owned by the caller
/// (webkit_memory_pressure_settings_free).
WebKitMemoryPressureSettings* new_memory_pressure_settings(const WebMemoryPressure& pressure);

/// The windows' web context, made on the first call with
/// kWebMemoryPressure and a website data manager over the data folder's
/// website data (one that keeps nothing on disk when the data folder cannot
/// be made; the start then fails with its own word on it). The network
/// process is given the same settings before it starts. User-interface
/// thread only.
WebKitWebContext* shell_web_context();

}  // namespace brackmoor::shell
