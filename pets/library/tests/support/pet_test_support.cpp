/*
 * Builds the inputs of the pet library's tests on disk and in memory. Sheets come from one cache
 * that lasts as long as the process, and the folder makers write them out beside a generated
 * manifest. ZIPs are made by a Python script: the description goes out as a JSON file, the result
 * is read back, and both files are removed. Failures in the helpers throw, which ends the test
 * that asked.
 */
#include "pets/library/tests/support/pet_test_support.h"

#include "common/image/png_encoder.h"
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace brackmoor::pets::testing {

// The reference stays valid while other sizes are added, since a std::map does not move its
// elements.
const std::string& png_sheet(std::uint32_t width, std::uint32_t height) {
  static std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> made;
  // Inserts an empty string for a new size. If encoding throws, it stays empty and the next call
  // tries again.
  auto& sheet = made[{width, height}];
  if (sheet.empty()) {
    // All zero means transparent black outside the first cell. The cast comes first so the product
    // is not computed in 32 bits.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4, 0);
    // The first cell is 192 × 208; a smaller sheet gets as much of the pattern as fits.
    for (std::uint32_t y = 0; y < height && y < 208; ++y) {
      for (std::uint32_t x = 0; x < width && x < 192; ++x) {
        auto* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
        // Both coordinates stay below 256 here, so the casts lose nothing.
        p[0] = static_cast<std::uint8_t>(x);
        p[1] = static_cast<std::uint8_t>(y);
        p[2] = 200;
        p[3] = 255;
      }
    }
    auto png = common::image::encode_png_limited(pixels, width, height, 64u << 20);
    if (!png) throw std::runtime_error("encode failed: " + png.error());
    sheet.assign(png->begin(), png->end());
  }
  return sheet;
}

void write_file(const fs::path& path, std::string_view bytes) {
  // Lets callers name a file in folders that do not exist yet, such as img/sheet.png.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("write failed: " + path.string());
}

std::string manifest_text(std::string_view id, std::string_view display_name, int version,
                          std::string_view sprite_path) {
  boost::json::object object;
  object["id"] = id;
  object["displayName"] = display_name;
  object["spriteVersionNumber"] = version;
  object["spritesheetPath"] = sprite_path;
  return common::json::to_string(object);
}

void make_pet_folder(const fs::path& folder, std::string_view id, std::string_view display_name, int version,
                     std::string_view sprite_path, std::string_view sheet) {
  write_file(folder / "pet.json", manifest_text(id, display_name, version, sprite_path));
  // `sprite_path` must be relative: joining an absolute path would drop `folder`.
  write_file(folder / std::string(sprite_path), sheet);
}

void make_builtin_pets(const fs::path& root) {
  for (const char* id : {"violet-rabbit", "penelope", "merlin", "clippy", "jeeves"}) {
    make_pet_folder(root / id, id, std::string("Pet ") + id, 1, "spritesheet.png", legacy_sheet());
  }
}

std::string make_zip(const boost::json::value& description, const fs::path& scratch) {
  const fs::path description_file = scratch / "zip-description.json";
  const fs::path out = scratch / "made.zip";
  write_file(description_file, common::json::to_string(description));
  // PETS_ZIP_MAKER is a string literal joined at compile time. The single quotes protect spaces,
  // so no path may itself contain one.
  const std::string command =
      "/usr/bin/python3 '" PETS_ZIP_MAKER "' '" + description_file.string() + "' '" + out.string() + "'";
  const int status = std::system(command.c_str());
  if (status != 0) throw std::runtime_error("make_pet_zip.py failed: " + command);
  std::string bytes = read_file(out);
  // The names are fixed, so removing both files leaves the scratch folder as it was for the next
  // call.
  fs::remove(out);
  fs::remove(description_file);
  return bytes;
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = fs::relative(it->path(), root).string();
    // Looks at the link itself. Following it would report the target's type, and a dangling link
    // would seem to be missing.
    const auto status = it->symlink_status();
    if (fs::is_symlink(status)) {
      entries[name] = "<link>" + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      entries[name] = "<dir>";
    } else if (fs::is_regular_file(status)) {
      entries[name] = read_file(it->path());
    } else {
      entries[name] = "<other>";
    }
  }
  return entries;
}

}  // namespace brackmoor::pets::testing
