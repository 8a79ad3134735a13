/*
 * Finds the Devin program, either at the configured path or by trying usual install places and
 * then PATH. A configured path that is not blank is the only candidate: if it is refused or not
 * executable, the result is an error and no search follows. Otherwise the first candidate that is
 * an executable regular file wins, so the order of the list is the order of preference.
 */
#include "providers/devin/devin_lookup.h"

#include "common/text/text.h"
#include "providers/native/program_search.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace brackmoor::providers {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kDevinPathMaxBytes = 4096;
constexpr std::string_view kDevinProgramName = "devin";

bool configured_path_acceptable(std::string_view text) {
  if (text.size() > kDevinPathMaxBytes) return false;
  // The explicit length 3 keeps the leading NUL in the set; without it the view would end there
  // and be empty.
  if (text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) return false;
  const fs::path path(text);
  // "/opt/devin" passes, while "/opt/devin/" has an empty file name and is refused.
  return path.is_absolute() && path.filename() == kDevinProgramName;
}

// stat() follows links, so a link to the program counts as the program.
bool is_user_executable_file(const std::string& path) {
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) return false;
  // Tests the owner's execute bit, whoever the owner is, not whether the current user may run the
  // file.
  return S_ISREG(info.st_mode) && (info.st_mode & S_IXUSR) != 0;
}

std::vector<std::string> devin_search_candidates() {
  std::vector<std::string> candidates;
  const char* home = std::getenv("HOME");
  // An unset or relative HOME adds no candidates, so the result never depends on the working
  // folder.
  if (home && fs::path(home).is_absolute()) {
    candidates.push_back((fs::path(home) / ".local/bin" / kDevinProgramName).string());
    candidates.push_back((fs::path(home) / ".devin/bin" / kDevinProgramName).string());
  }
  candidates.push_back("/opt/homebrew/bin/devin");
  candidates.push_back("/usr/local/bin/devin");
  if (const char* path = std::getenv("PATH")) {
    for (const fs::path& entry : absolute_path_entries(path)) {
      candidates.push_back((entry / kDevinProgramName).string());
    }
  }
  return candidates;
}

}  // namespace

std::expected<std::string, ProviderError> find_devin_cli(std::optional<std::string> configured) {
  std::vector<std::string> candidates;
  if (configured && !common::text::is_blank(*configured)) {
    if (!configured_path_acceptable(*configured)) {
      return std::unexpected(new_provider_error(kProviderErrorInvalid, std::string(kDevinPathRefusedText)));
    }
    candidates.push_back(std::move(*configured));
  } else {
    candidates = devin_search_candidates();
  }
  for (auto& candidate : candidates) {
    if (is_user_executable_file(candidate)) return std::move(candidate);
  }
  return std::unexpected(new_provider_error(kProviderErrorLaunch, std::string(kDevinNotFoundText)));
}

}  // namespace brackmoor::providers
