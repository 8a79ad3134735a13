/*
 * Finds, creates and canonicalises the folder that holds the app's data. resolve_data_folder only
 * reads environment variables; its result goes to prepare_data_folder, which touches the disk and
 * returns the path to use from then on.
 */
#include "shell/startup/data_folder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "common/os/files.h"

namespace brackmoor::shell {

namespace data_folder_detail {
constexpr const char* kDataFolderName = "Brackmoor Live";

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}
}  // namespace data_folder_detail

// With a null buffer realpath allocates the result, which must be released with free once it is
// copied.
std::expected<std::filesystem::path, std::error_code> real_path(const std::filesystem::path& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::unexpected(common::os::last_error());
  std::filesystem::path result(real);
  std::free(real);
  return result;
}

std::filesystem::path resolve_data_folder() {
  using namespace data_folder_detail;
  // This variable wins even when it is set but empty. The empty path then fails in
  // prepare_data_folder with ENOENT instead of falling back to the home folder.
  if (const char* configured = std::getenv("BRACKMOOR_DATA_DIR")) return configured;
  // A relative XDG_DATA_HOME is ignored and HOME is tried next.
  if (const char* data_home = non_empty_env("XDG_DATA_HOME"); data_home && *data_home == '/')
    return std::filesystem::path(data_home) / kDataFolderName;
  if (const char* home = non_empty_env("HOME"))
    return std::filesystem::path(home) / ".local" / "share" / kDataFolderName;
  return std::filesystem::path(".") / kDataFolderName;
}

std::expected<std::filesystem::path, std::string> prepare_data_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return std::unexpected(common::os::describe_errno(ENOENT));
  std::filesystem::path partial;
  // Grows the path one component at a time: /home/u/data tries /, /home, /home/u and /home/u/data.
  // Folders that exist answer EEXIST and keep their mode.
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(common::os::describe_errno(errno));
  }
  // Canonical once, here: the engine and every later check see the real path.
  auto resolved = real_path(folder);
  if (!resolved) return std::unexpected(common::os::describe_error(resolved.error()));
  const std::filesystem::path& canonical = *resolved;
  std::error_code error;
  // EEXIST above also covers a plain file of that name, so the final type is checked here. With no
  // system error to report, the answer is ENOTDIR.
  if (!std::filesystem::is_directory(canonical, error))
    return std::unexpected(common::os::describe_errno(error ? error.value() : ENOTDIR));
  return canonical;
}

}  // namespace brackmoor::shell
