// The upload source and the download sink over the private files of a
// secret action: the snapshot an upload reads and the empty target a
// download writes. Each read, write and fsync is one job of the blocking
// pool over a piece of at most kFilePieceBytes. A wait abandoned there ends
// at once; the job runs on into buffers of its own and keeps the file open
// until it ends, so it never touches what the abandoned caller held.
#pragma once

#include "common/async/blocking_pool.h"
#include "common/async/task.h"
#include "common/os/files.h"
#include "secret-https/transport/https_io.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace brackmoor::secret_https {

/// The failure text of a job the blocking pool lost (it threw, or the pool
/// dropped it unrun).
inline constexpr std::string_view kBackgroundTaskFailedText = "background task failed";
/// The most bytes one read or write of a file moves.
inline constexpr std::size_t kFilePieceBytes = 65'536;
/// The most bytes one write job takes: a download's body is gathered into
/// writes this large, so that the pool is not asked once per network read.
inline constexpr std::size_t kFileWriteBytes = 1'048'576;

/// Reads an owned file from where it stands: an upload snapshot opened at
/// its start. Failures carry the system's text.
class FileUploadSource final : public UploadSource {
 public:
  /// `pool` outlives every read.
  FileUploadSource(common::os::UniqueFd file, common::async::BlockingPool& pool);

  /// At most `buffer.size()` and kFilePieceBytes bytes; 0 at the end.
  common::async::Task<std::expected<std::size_t, IoFailure>> read(std::span<std::uint8_t> buffer) override;

 private:
  std::shared_ptr<const common::os::UniqueFd> file_;
  common::async::BlockingPool* pool_;
};

/// Writes an owned file from where it stands: the empty target of a
/// download. Failures carry the system's text.
class FileDownloadSink final : public DownloadSink {
 public:
  /// `pool` outlives every write and flush.
  FileDownloadSink(common::os::UniqueFd file, common::async::BlockingPool& pool);

  /// Writes at most kFileWriteBytes of `bytes`: the number written.
  common::async::Task<std::expected<std::size_t, IoFailure>> write(std::span<const std::uint8_t> bytes) override;
  /// fsync of the file, so that what was written is on disk.
  common::async::Task<std::expected<void, IoFailure>> flush() override;
  /// Writes the whole of `bytes`, which the one job takes over (no copy).
  common::async::Task<std::expected<void, IoFailure>> write_all(std::vector<std::uint8_t> bytes);

 private:
  std::shared_ptr<const common::os::UniqueFd> file_;
  common::async::BlockingPool* pool_;
};

}  // namespace brackmoor::secret_https
