// Upload sources and download sinks in memory for the transport's tests: a
// source that hands out its bytes a few at a time, a sink that records what
// it accepted, and either of them failing or waiting on demand.
#pragma once

#include "secret-https/transport/https_io.h"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace brackmoor::secret_https::testing {

/// Hands out `bytes`, at most `most_per_read` per read, then the end.
class MemorySource final : public UploadSource {
 public:
  explicit MemorySource(std::string bytes, std::size_t most_per_read = 1000);

  /// A read fails with `failure` once this many bytes were handed out.
  std::optional<std::pair<std::size_t, IoFailure>> fail_at;
  /// Reads wait (until abandoned) once this many bytes were handed out.
  std::optional<std::size_t> wait_at;
  /// Reads asked for so far.
  std::size_t reads = 0;

  common::async::Task<std::expected<std::size_t, IoFailure>> read(std::span<std::uint8_t> buffer) override;

 private:
  std::string bytes_;
  std::size_t most_per_read_;
  std::size_t offset_ = 0;
};

/// What a sink received, shared with the test after the request let go of it.
struct SinkRecord {
  std::string bytes;
  bool flushed = false;
};

/// Accepts at most `most_per_write` bytes per write into its record.
class MemorySink final : public DownloadSink {
 public:
  explicit MemorySink(std::shared_ptr<SinkRecord> record, std::size_t most_per_write = 4096);

  /// Writes accept no byte.
  bool accept_nothing = false;
  /// Writes fail.
  bool fail_writes = false;
  /// The flush fails.
  bool fail_flush = false;
  /// Writes wait until abandoned.
  bool wait = false;
  /// Writes asked for so far.
  std::size_t writes = 0;

  common::async::Task<std::expected<std::size_t, IoFailure>> write(std::span<const std::uint8_t> bytes) override;
  common::async::Task<std::expected<void, IoFailure>> flush() override;

 private:
  std::shared_ptr<SinkRecord> record_;
  std::size_t most_per_write_;
};

}  // namespace brackmoor::secret_https::testing
