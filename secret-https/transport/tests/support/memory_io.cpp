/*
 * Serves reads from a string through an advancing offset and appends writes to a shared record,
 * checking the wait, failure and refusal switches before moving any bytes.
 */
#include "secret-https/transport/tests/support/memory_io.h"

#include "common/async/timeouts.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

namespace brackmoor::secret_https::testing {

namespace {
// A call that nobody abandons resumes after this hour and then goes on to the checks below its
// wait.
constexpr auto kMemoryIoWaitsForever = std::chrono::hours(1);
}  // namespace

MemorySource::MemorySource(std::string bytes, std::size_t most_per_read)
    : bytes_(std::move(bytes)), most_per_read_(most_per_read) {}

common::async::Task<std::expected<std::size_t, IoFailure>> MemorySource::read(std::span<std::uint8_t> buffer) {
  ++reads;
  // Tested between reads, so a threshold can be overshot: with 1000 per read and a mark at 1500,
  // the first 2000 bytes go out and the third read waits.
  if (wait_at && offset_ >= *wait_at) co_await common::async::sleep_for(kMemoryIoWaitsForever);
  if (fail_at && offset_ >= fail_at->first) co_return std::unexpected(fail_at->second);
  // With 2500 bytes and 1000 per read, the counts are 1000, 1000, 500 and then 0, which is the
  // end.
  const std::size_t count = std::min({buffer.size(), most_per_read_, bytes_.size() - offset_});
  std::memcpy(buffer.data(), bytes_.data() + offset_, count);
  offset_ += count;
  co_return count;
}

MemorySink::MemorySink(std::shared_ptr<SinkRecord> record, std::size_t most_per_write)
    : record_(std::move(record)), most_per_write_(most_per_write) {}

common::async::Task<std::expected<std::size_t, IoFailure>> MemorySink::write(std::span<const std::uint8_t> bytes) {
  ++writes;
  if (wait) co_await common::async::sleep_for(kMemoryIoWaitsForever);
  if (fail_writes) co_return std::unexpected(IoFailure{IoFailureKind::Other, "no space left on device"});
  // A successful write of zero bytes, distinct from the failure above.
  if (accept_nothing) co_return 0;
  const std::size_t count = std::min(bytes.size(), most_per_write_);
  record_->bytes.append(reinterpret_cast<const char*>(bytes.data()), count);
  co_return count;
}

common::async::Task<std::expected<void, IoFailure>> MemorySink::flush() {
  if (fail_flush) co_return std::unexpected(IoFailure{IoFailureKind::Other, "input/output error"});
  record_->flushed = true;
  co_return std::expected<void, IoFailure>();
}

}  // namespace brackmoor::secret_https::testing
