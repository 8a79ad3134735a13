/*
 * Runs the blocking file calls of uploads and downloads on a pool so that the coroutines only
 * wait. Each operation packs a shared handle to the file and its own bytes into a job, hands it to
 * the pool and awaits the outcome. That outcome has two layers: the outer one fails when the pool
 * lost the job, the inner one carries the errno of a failed system call. Both are turned into an
 * IoFailure after the wait. Reads and writes move the one offset of the open file, so their order
 * decides what lands where.
 */
#include "secret-https/exchange/file_io.h"

#include "common/async/offload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace brackmoor::secret_https {

namespace {

using SharedFile = std::shared_ptr<const common::os::UniqueFd>;

IoFailure file_io_failure(int error_number) {
  return IoFailure{IoFailureKind::Other, common::os::describe_errno(error_number)};
}

IoFailure lost_file_job() { return IoFailure{IoFailureKind::Other, std::string(kBackgroundTaskFailedText)}; }

/// One read(2) of up to `size` bytes into a buffer of the job's own.
std::expected<std::vector<std::uint8_t>, int> read_file_piece(const common::os::UniqueFd& file, std::size_t size) {
  // Sized in full first, because read(2) fills existing storage, and cut down below to what
  // arrived. An empty result therefore means the end of the file.
  std::vector<std::uint8_t> bytes(size);
  ssize_t count = 0;
  do {
    count = ::read(file.get(), bytes.data(), bytes.size());
  } while (count < 0 && errno == EINTR);
  // errno belongs to the thread, so it is taken here on the pool's thread and carried back as a
  // plain number.
  if (count < 0) return std::unexpected(errno);
  bytes.resize(static_cast<std::size_t>(count));
  return bytes;
}

/// One write(2) of the job's own copy of the bytes.
std::expected<std::size_t, int> write_file_piece(const common::os::UniqueFd& file,
                                                 std::span<const std::uint8_t> bytes) {
  ssize_t count = 0;
  do {
    count = ::write(file.get(), bytes.data(), bytes.size());
  } while (count < 0 && errno == EINTR);
  if (count < 0) return std::unexpected(errno);
  // Start writing the piece back to disk now, while the rest arrives, so
  // that the fsync at the end waits for little more than the last piece. A
  // file system that cannot is simply left to the fsync.
  if (count > 0) {
    // The offset now stands just past the piece: after 1,000 bytes written at 5,000 it is 6,000,
    // and the range starts again at 5,000. Where the file cannot seek, lseek gives -1 and the step
    // is skipped.
    const off_t end = ::lseek(file.get(), 0, SEEK_CUR);
    if (end >= count) (void)::sync_file_range(file.get(), end - count, count, SYNC_FILE_RANGE_WRITE);
  }
  // May be less than was asked for, as write(2) is allowed to stop short; callers must go on from
  // this count.
  return static_cast<std::size_t>(count);
}

std::expected<void, int> sync_owned_file(const common::os::UniqueFd& file) {
  int result = 0;
  do {
    result = ::fsync(file.get());
  } while (result < 0 && errno == EINTR);
  if (result < 0) return std::unexpected(errno);
  return {};
}

// Shared ownership lets a queued or running job hold the descriptor open after the source or sink
// is gone.
SharedFile share_file(common::os::UniqueFd file) {
  return std::make_shared<const common::os::UniqueFd>(std::move(file));
}

}  // namespace

FileUploadSource::FileUploadSource(common::os::UniqueFd file, common::async::BlockingPool& pool)
    : file_(share_file(std::move(file))), pool_(&pool) {}

common::async::Task<std::expected<std::size_t, IoFailure>> FileUploadSource::read(std::span<std::uint8_t> buffer) {
  // A job of size 0 would bring nothing, and a count of 0 otherwise tells the caller that the file
  // has ended.
  if (buffer.empty()) co_return std::size_t{0};
  auto job = [file = file_, size = std::min(buffer.size(), kFilePieceBytes)] { return read_file_piece(*file, size); };
  auto reading = common::async::offload_unless_lost(*pool_, std::move(job));
  auto outcome = co_await std::move(reading);
  if (!outcome) co_return std::unexpected(lost_file_job());
  if (!*outcome) co_return std::unexpected(file_io_failure(outcome->error()));
  const std::vector<std::uint8_t>& piece = **outcome;
  // The caller's buffer is touched only here, after the wait has returned. An abandoned wait never
  // gets this far, so the job needs no access to the buffer. The piece fits, as its size was
  // capped by the buffer's.
  std::copy(piece.begin(), piece.end(), buffer.begin());
  co_return piece.size();
}

FileDownloadSink::FileDownloadSink(common::os::UniqueFd file, common::async::BlockingPool& pool)
    : file_(share_file(std::move(file))), pool_(&pool) {}

common::async::Task<std::expected<std::size_t, IoFailure>> FileDownloadSink::write(
    std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) co_return std::size_t{0};
  const auto piece = bytes.first(std::min(bytes.size(), kFileWriteBytes));
  // The bytes are copied before the job is handed over, so the caller's span need not outlive an
  // abandoned wait.
  auto job = [file = file_, copy = std::vector<std::uint8_t>(piece.begin(), piece.end())] {
    return write_file_piece(*file, copy);
  };
  auto writing = common::async::offload_unless_lost(*pool_, std::move(job));
  auto outcome = co_await std::move(writing);
  if (!outcome) co_return std::unexpected(lost_file_job());
  if (!*outcome) co_return std::unexpected(file_io_failure(outcome->error()));
  co_return **outcome;
}

common::async::Task<std::expected<void, IoFailure>> FileDownloadSink::write_all(std::vector<std::uint8_t> bytes) {
  auto job = [file = file_, bytes = std::move(bytes)]() -> std::expected<void, int> {
    // Views the vector inside the job itself, which lives until the loop is done.
    std::span<const std::uint8_t> rest(bytes);
    while (!rest.empty()) {
      auto wrote = write_file_piece(*file, rest);
      if (!wrote) return std::unexpected(wrote.error());
      // A write that moves nothing would leave `rest` unchanged and repeat forever, so it is
      // reported as an I/O error.
      if (*wrote == 0) return std::unexpected(EIO);
      rest = rest.subspan(*wrote);
    }
    return {};
  };
  auto writing = common::async::offload_unless_lost(*pool_, std::move(job));
  auto outcome = co_await std::move(writing);
  if (!outcome) co_return std::unexpected(lost_file_job());
  if (!*outcome) co_return std::unexpected(file_io_failure(outcome->error()));
  co_return std::expected<void, IoFailure>();
}

common::async::Task<std::expected<void, IoFailure>> FileDownloadSink::flush() {
  // Covers only writes that have finished, so a caller awaits its writes before flushing.
  auto job = [file = file_] { return sync_owned_file(*file); };
  auto syncing = common::async::offload_unless_lost(*pool_, std::move(job));
  auto outcome = co_await std::move(syncing);
  if (!outcome) co_return std::unexpected(lost_file_job());
  if (!*outcome) co_return std::unexpected(file_io_failure(outcome->error()));
  co_return std::expected<void, IoFailure>();
}

}  // namespace brackmoor::secret_https
