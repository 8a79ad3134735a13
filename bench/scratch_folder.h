// A benchmark's scratch folder under the working folder, so that its files
// land on the disk under test (not on a tmpfs); removed when it ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace brackmoor::bench {

class ScratchFolder {
 public:
  /// A new folder named `prefix` and six random characters.
  explicit ScratchFolder(std::string_view prefix) {
    std::string pattern = (std::filesystem::current_path() / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace brackmoor::bench
