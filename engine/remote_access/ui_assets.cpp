/*
 * Turns a fixed list of files under the runtime folder into a table from served path to bytes and
 * content type. The loader tries each listed file once and skips those it cannot read, so a
 * partial set still gives a usable table. Lookups afterwards touch only that table and no disk.
 */
#include "engine/remote_access/ui_assets.h"

#include "services/storage/private_storage.h"

#include <array>

namespace brackmoor::engine::remote_access_unit {

namespace {

// The views point at string literals, which live as long as the program.
struct AssetFile {
  std::string_view served_path;
  std::string_view file;
  std::string_view content_type;
};

constexpr std::array<AssetFile, 6> kAssetFiles{{
    {"/", "frontend/src/remote-ui/index.html", "text/html; charset=utf-8"},
    {"/assets/remote.js", "frontend/src/remote-ui/script.js", "text/javascript"},
    {"/assets/remote.css", "frontend/src/remote-ui/styles.css", "text/css"},
    {"/assets/quen.js", "frontend/lib/quen-ui/script.js", "text/javascript"},
    {"/assets/quen.css", "frontend/lib/quen-ui/styles.css", "text/css"},
    {"/assets/pet-format.mjs", "frontend/src/pet-format.mjs", "text/javascript"},
}};

// Fonts stand apart from kAssetFiles because they share one type, have their own limit and are
// served under their file name.
constexpr std::string_view kFontFolder = "frontend/lib/quen-ui/fonts";
constexpr std::string_view kFontServedFolder = "/assets/fonts/";
constexpr std::array<std::string_view, 2> kFontNames{"dm-serif-display-italic-latin.woff2",
                                                     "dm-serif-display-italic-latin-ext.woff2"};

}  // namespace

std::optional<remote::UiAsset> RemoteUiAssets::lookup(std::string_view path) const {
  // std::less<> lets find compare the view directly, without building a std::string for each
  // request.
  const auto found = table_.find(path);
  if (found == table_.end()) return std::nullopt;
  return found->second;
}

RemoteUiAssets load_remote_ui_asset_table(const std::filesystem::path& runtime_dir) {
  std::map<std::string, remote::UiAsset, std::less<>> table;
  const auto add = [&](std::string served_path, const std::filesystem::path& file, std::string_view content_type,
                       std::uint64_t limit) {
    auto read = services::read_private_file(file, limit);
    // Two layers: the read may fail, or succeed without giving a file. Either way the path stays
    // out of the table.
    if (!read || !*read) return;
    // emplace keeps the first entry if a served path were listed twice.
    table.emplace(std::move(served_path),
                  remote::UiAsset{.content_type = std::string(content_type), .bytes = std::move(**read)});
  };
  for (const AssetFile& asset : kAssetFiles) {
    add(std::string(asset.served_path), runtime_dir / asset.file, asset.content_type, kRemoteUiFileLimit);
  }
  for (const std::string_view name : kFontNames) {
    add(std::string(kFontServedFolder) + std::string(name), runtime_dir / kFontFolder / name, "font/woff2",
        kRemoteUiFontLimit);
  }
  return RemoteUiAssets(std::move(table));
}

}  // namespace brackmoor::engine::remote_access_unit
