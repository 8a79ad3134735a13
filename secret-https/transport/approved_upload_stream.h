// The body of an upload as the user approved it: exactly the approved number
// of bytes, in chunks of at most 64 KiB. A source that turns out shorter or
// longer than that fails the stream instead of sending less or more.
#pragma once

#include "common/async/task.h"
#include "secret-https/transport/https_io.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brackmoor::secret_https {

/// The failure texts of a source whose size changed after approval.
inline constexpr std::string_view kUploadShorterText = "upload descriptor shorter than approved length";
inline constexpr std::string_view kUploadLongerText = "upload descriptor exceeds approved length";
/// The most bytes one chunk holds.
inline constexpr std::size_t kUploadChunkBytes = 65'536;

/// The chunks of one upload.
class ApprovedUploadStream {
 public:
  ApprovedUploadStream(std::unique_ptr<UploadSource> source, std::uint64_t approved_length);

  /// The next chunk (at least one byte), a failure, or none at the end. After
  /// a failure or the end the stream yields none.
  common::async::Task<std::optional<std::expected<std::string, IoFailure>>> next();

 private:
  std::unique_ptr<UploadSource> source_;
  std::uint64_t remaining_;
  bool finished_ = false;
};

/// The stream over `source`, which must hold exactly `approved_length` bytes.
ApprovedUploadStream approved_upload_stream(std::unique_ptr<UploadSource> source, std::uint64_t approved_length);

}  // namespace brackmoor::secret_https
