// The remote web page's files, read from the runtime folder once when the
// application starts and served from memory at "/" and under "/assets/".
#pragma once

#include "remote/backend/backend.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::engine::remote_access_unit {

/// The most bytes of the page, its scripts and styles, and of a font.
inline constexpr std::uint64_t kRemoteUiFileLimit = 4'194'304;
inline constexpr std::uint64_t kRemoteUiFontLimit = 256'000;

/// Served path to asset, compared whole and exactly; never changed once read.
class RemoteUiAssets {
 public:
  RemoteUiAssets() = default;
  explicit RemoteUiAssets(std::map<std::string, remote::UiAsset, std::less<>> table) : table_(std::move(table)) {}

  /// A copy of the asset served at `path`, if any.
  std::optional<remote::UiAsset> lookup(std::string_view path) const;
  std::size_t size() const noexcept { return table_.size(); }

 private:
  std::map<std::string, remote::UiAsset, std::less<>> table_;
};

/// Reads the page's eight files under `runtime_dir`; a file that is
/// missing, too large, a link or not a regular file is left out without a
/// word. Blocking.
RemoteUiAssets load_remote_ui_asset_table(const std::filesystem::path& runtime_dir);

}  // namespace brackmoor::engine::remote_access_unit
