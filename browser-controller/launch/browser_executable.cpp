#include "browser-controller/launch/browser_executable.h"

#include <sys/stat.h>

#include <string>

namespace brackmoor::browser {

namespace {

// An absolute path whose target, links followed, is a regular file.
bool names_regular_file(std::string_view candidate) {
  // A NUL would cut the path short of what the setting says.
  if (candidate.empty() || candidate.front() != '/' || candidate.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string path(candidate);
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::expected<std::filesystem::path, common::CoreError> find_browser_executable(
    std::string_view configured, std::span<const std::string_view> candidates) {
  if (names_regular_file(configured)) return std::filesystem::path(std::string(configured));
  for (std::string_view candidate : candidates) {
    if (names_regular_file(candidate)) return std::filesystem::path(std::string(candidate));
  }
  return std::unexpected(common::CoreError::invalid(std::string(kNoBrowserText)));
}

}  // namespace brackmoor::browser
