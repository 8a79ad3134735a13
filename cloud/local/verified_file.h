// A new local cloud file (a reference copy, a working copy) created whole
// or not at all, in a folder proven to be the one recorded, and confirmed
// at its path before its identity is handed out.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "cloud/local/file_identity.h"
#include "common/os/owned_file.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

namespace brackmoor::cloud::local {

namespace fs = std::filesystem;

/// Creates `path` with `bytes` (mode 0600) and answers its identity. Its
/// folder is opened with open_real_directory and, when `expected_folder` is
/// given, must have that identity ("Local file identity or project scope
/// changed."). The file is written under ".<uuid>.tmp" beside it, flushed,
/// given its name without replacing anything, the folder flushed, and then
/// confirmed with confirm_open_file_identity. A path without folder or
/// name: "Publish requires a regular file up to 25 MB."; a taken name,
/// before or during the write: "A file with that name already exists.",
/// the file there untouched; a failed write, flush or rename: an Io. No
/// failure leaves a partial file: the temporary file, or the named file
/// while the name still leads to it, is removed. Blocking: the cloud
/// operations run it on the blocking pool.
std::expected<FileIdentity, CloudError> create_verified_file(const fs::path& path, std::string_view bytes,
                                                             const std::optional<FileIdentity>& expected_folder);

namespace detail {
/// How the layer makes its new files: mode 0600 under ".<uuid>.tmp", with
/// the BeforePublish step.
common::os::OwnedFileOptions new_cloud_file_options();
}  // namespace detail

}  // namespace brackmoor::cloud::local
