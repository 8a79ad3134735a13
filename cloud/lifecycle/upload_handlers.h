// Uploading local files the user picked into a folder of a saved cloud
// connection: the folder listed as the browser lists it, the desktop's
// open-file dialog, then each file read through the checked local file
// access and sent under its own name, never over a name the folder holds.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brackmoor::cloud {

class CloudServiceContext;
class CloudStorage;

/// The largest local file an upload sends (25 MiB).
inline constexpr std::uint64_t kMostUploadBytes = 26'214'400;
/// The most files one dialog may hand over.
inline constexpr std::size_t kMostDialogFiles = 20;
inline constexpr const char* kUploadDialogTitle = "Upload files to cloud storage";

/// Sends the files at `paths` (1 to 100 absolute paths, in order) into
/// `folder` of the connection `id`: one {"name", "uploaded"[, "error"]}
/// per path. A failure of one file is its line; the lock, a missing
/// connection, a folder the browser did not show, the folder's listing and
/// a cancel before a file fail the whole request.
common::async::Task<std::expected<boost::json::array, CloudError>> upload_cloud_files(
    CloudStorage& storage, CloudServiceContext& context, std::string id, std::string folder,
    std::vector<std::filesystem::path> paths, common::async::CancellationToken cancel);

/// "cloud-upload": lists the destination, asks the desktop for the files
/// through its open-file dialog (no time limit), checks the answer and
/// uploads them; [] when the dialog was cancelled.
common::async::Task<common::Result<boost::json::value>> upload_to_cloud(CloudStorage& storage,
                                                                        CloudServiceContext& context, std::string id,
                                                                        std::optional<std::string> folder,
                                                                        common::async::CancellationToken cancel,
                                                                        common::async::CancellationToken scope);

}  // namespace brackmoor::cloud
