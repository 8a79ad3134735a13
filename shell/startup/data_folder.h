// The data folder: BRACKMOOR_DATA_DIR, else "Brackmoor Live" in
// $XDG_DATA_HOME (else ~/.local/share).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace brackmoor::shell {

/// The final path of `path`, links resolved (realpath); it must exist.
std::expected<std::filesystem::path, std::error_code> real_path(const std::filesystem::path& path);

/// The data folder as configured, not yet created or made canonical.
std::filesystem::path resolve_data_folder();

/// Creates `folder` and its missing parents as private folders (0700) and
/// answers its canonical form; the error is the system's description.
std::expected<std::filesystem::path, std::string> prepare_data_folder(const std::filesystem::path& folder);

}  // namespace brackmoor::shell
