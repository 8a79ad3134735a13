// The refusals and failures of the local-file layer as the error values its
// functions answer; for the layer's own files only.
#pragma once

#include "cloud/errors/cloud_error.h"
#include "common/os/files.h"

#include <expected>
#include <system_error>

namespace brackmoor::cloud::local::detail {

/// A refusal of the given kind.
inline std::unexpected<CloudError> refuse(CloudErrorKind kind) { return std::unexpected<CloudError>(kind); }
/// A failed step with the system's error.
inline std::unexpected<CloudError> io_failure(std::error_code error) { return std::unexpected(CloudError::io(error)); }
/// A failed step with errno, read at once after the call that failed.
inline std::unexpected<CloudError> io_failure_now() { return io_failure(common::os::last_error()); }
/// An Io whose object is not there.
inline std::unexpected<CloudError> not_found() { return io_failure(common::os::error_of(ENOENT)); }

}  // namespace brackmoor::cloud::local::detail
