// The byte source of an upload and the byte sink of a download that an
// approved request reads from and writes to. Their waits must honour the
// per-operation cancellation slot: a request that is abandoned (a lost race
// against a deadline or a stop) abandons the read or write it is in.
#pragma once

#include "common/async/task.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace brackmoor::secret_https {

/// The kinds of an input/output failure that callers tell apart.
enum class IoFailureKind {
  /// The source ended before the approved length.
  UnexpectedEnd,
  /// The source holds more than the approved length.
  InvalidData,
  /// Any other failure of the source or sink.
  Other,
};

/// An input/output failure of a source or sink, with a lower-case text.
struct IoFailure {
  IoFailureKind kind = IoFailureKind::Other;
  std::string text;
  friend bool operator==(const IoFailure&, const IoFailure&) = default;
};

/// An open readable source of an upload's bytes.
class UploadSource {
 public:
  virtual ~UploadSource() = default;
  /// Reads at most `buffer.size()` bytes into `buffer`: the number read (0 at
  /// the end of the source) or the failure.
  virtual common::async::Task<std::expected<std::size_t, IoFailure>> read(std::span<std::uint8_t> buffer) = 0;
};

/// An open writable sink of a download's bytes.
class DownloadSink {
 public:
  virtual ~DownloadSink() = default;
  /// Writes some of `bytes`: the number accepted or the failure.
  virtual common::async::Task<std::expected<std::size_t, IoFailure>> write(std::span<const std::uint8_t> bytes) = 0;
  /// Makes what was written durable.
  virtual common::async::Task<std::expected<void, IoFailure>> flush() = 0;
};

}  // namespace brackmoor::secret_https
