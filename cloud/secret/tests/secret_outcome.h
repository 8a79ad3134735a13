// What the secret-action tests compare: a result as its JSON text, or the
// error's sentence (the observed fingerprint after "needs trust " for a key
// that needs trust); and the local files the actions copy through.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "common/json/json.h"
#include "common/os/files.h"

#include <boost/json/object.hpp>

#include <fcntl.h>

#include <expected>
#include <filesystem>
#include <string>

namespace brackmoor::cloud::secret::testing {

inline constexpr const char* kUnavailable = "The remote file is unavailable or a symbolic link.";
inline constexpr const char* kInvalidPath = "Invalid remote path.";
inline constexpr const char* kNoLocalFile = "Select a regular file.";

inline std::string secret_outcome(const std::expected<boost::json::object, CloudError>& result) {
  if (result) return common::json::to_string(*result);
  const CloudError& error = result.error();
  return error.kind() == CloudErrorKind::HostKeyNeedsTrust ? "needs trust " + error.text() : fmt_cloud_error(error);
}

/// A new, empty private file to download into.
inline common::os::UniqueFd download_target(const std::filesystem::path& path) {
  return common::os::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

/// An existing file to upload from.
inline common::os::UniqueFd upload_source(const std::filesystem::path& path) {
  return common::os::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

}  // namespace brackmoor::cloud::secret::testing
