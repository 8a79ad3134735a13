// A scratch data folder with a place for a profile root and a folder
// outside it that links may point at.
#pragma once

#include "common/os/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

namespace brackmoor::browser::testing {

namespace fs = std::filesystem;

class ProfileFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(data);
    fs::create_directory(outside);
    common::os::testing::write_plain(outside / "keep.txt", "outside");
  }

  /// The names in a folder.
  static std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
  }
  /// A real folder with exactly `mode`.
  static void make_folder(const fs::path& path, mode_t mode = 0700) {
    fs::create_directory(path);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  /// True when the folder outside still holds its file untouched.
  bool outside_intact() const {
    return names_in(outside) == std::set<std::string>{"keep.txt"} &&
           common::os::testing::read_plain(outside / "keep.txt") == "outside";
  }
  static bool running_as_root() { return ::geteuid() == 0; }

  common::os::testing::TempDir temp;
  fs::path data = temp / "data";
  fs::path root = data / "browser-sessions";
  fs::path outside = temp / "outside";
};

}  // namespace brackmoor::browser::testing
