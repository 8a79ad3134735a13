// Fixtures of the pet library's tests: a scratch folder, sprite sheets made
// with common/image's PNG encoder, pet folders, pet ZIPs written by
// python3's zipfile (make_pet_zip.py), and a byte-for-byte picture of a
// folder tree.
#pragma once

#include "common/os/tests/temp_dir.h"

#include <boost/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace brackmoor::pets::testing {

namespace fs = std::filesystem;

/// A new empty folder, removed with everything in it at the end.
using ScratchFolder = common::os::testing::TempDir;

/// A PNG of width × height with a pattern in its first cell (made once per
/// size and kept).
const std::string& png_sheet(std::uint32_t width, std::uint32_t height);
/// The v2 (1536 × 2288) and legacy (1536 × 1872) sheets.
inline const std::string& v2_sheet() { return png_sheet(1536, 2288); }
inline const std::string& legacy_sheet() { return png_sheet(1536, 1872); }

void write_file(const fs::path& path, std::string_view bytes);
inline std::string read_file(const fs::path& path) { return common::os::testing::read_plain(path); }

/// pet.json's text with the given fields.
std::string manifest_text(std::string_view id, std::string_view display_name, int version,
                          std::string_view sprite_path);

/// Makes `folder` holding pet.json and the sheet at `sprite_path`.
void make_pet_folder(const fs::path& folder, std::string_view id, std::string_view display_name, int version,
                     std::string_view sprite_path, std::string_view sheet);

/// The five built-in pets' folders below `root`, each with a legacy sheet.
void make_builtin_pets(const fs::path& root);

/// The bytes of a ZIP written from `description` (see make_pet_zip.py).
std::string make_zip(const boost::json::value& description, const fs::path& scratch);

/// Every entry below `root` by its relative path: a file's bytes, "<dir>"
/// for a folder, "<link>" + target for a link, "<other>" otherwise.
std::map<std::string, std::string> snapshot(const fs::path& root);

}  // namespace brackmoor::pets::testing
