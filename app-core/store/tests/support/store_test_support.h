// A scratch data folder per test, and small helpers to read and write its files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace brackmoor::core::testing {

namespace fs = std::filesystem;

/// A fresh folder under the temporary directory, removed with all it holds.
class DataFolder {
 public:
  /// Makes the folder.
  DataFolder();
  /// Removes the folder, after giving its owner back every permission on it.
  ~DataFolder();
  DataFolder(const DataFolder&) = delete;
  DataFolder& operator=(const DataFolder&) = delete;

  /// The folder.
  const fs::path& path() const { return path_; }
  /// The path of `name` in the folder.
  fs::path operator/(std::string_view name) const { return path_ / name; }

  /// Writes `bytes` as the whole of file `name`.
  void write(std::string_view name, std::string_view bytes) const;
  /// The bytes of file `name`; empty when there is none.
  std::string read(std::string_view name) const;
  /// True when `name` is there, as anything (a dangling link included).
  bool exists(std::string_view name) const;
  /// Names in the folder that start with `prefix`, sorted.
  std::vector<std::string> names_starting(std::string_view prefix) const;

 private:
  fs::path path_;
};

}  // namespace brackmoor::core::testing
