/*
 * Runs the upload source and download sink against real files in a temporary directory. The first
 * tests check how large transfers are cut into pieces and that the bytes arrive in order. A table
 * then provokes system errors and lost jobs and compares the whole failure. The last test holds
 * the pool still, cancels a wait, and lets the job run afterwards to show that it works on its own
 * buffer, using the file offset to tell whether the job has run.
 */
#include "secret-https/exchange/file_io.h"

#include "common/async/cancellation_token.h"
#include "common/async/run_until_cancelled.h"
#include "common/async/tests/support/async_test_support.h"
#include "secret-https/exchange/tests/support/held_pool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace brackmoor::secret_https {
namespace {

namespace fs = std::filesystem;
using common::async::CancellationToken;
using common::async::Task;
using common::async::testing::eventually;
using common::async::testing::finish;
using common::async::testing::start_here;
using common::os::UniqueFd;
using testing::HeldPool;

/// Bytes that differ from one position to the next.
std::string patterned_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  // The second term keeps the pattern from repeating every 256 bytes: position 0 holds 0, position
  // 256 holds 1 and position 65,536 holds 5. A piece that is repeated or out of place therefore
  // changes the content.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return bytes;
}

// Only a view, so the text must outlive every use of the span.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class FileIo : public common::async::testing::AsyncTest {
 protected:
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  FileIo() : dir_(fs::temp_directory_path() / ("brackmoor-file-io-" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
  }
  ~FileIo() override { fs::remove_all(dir_); }

  /// A file holding `bytes`, opened with `flags`.
  UniqueFd file_with(const std::string& name, std::string_view bytes, int flags) {
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before it is opened again below.
    std::ofstream(dir_ / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return UniqueFd(::open((dir_ / name).c_str(), flags | O_CLOEXEC));
  }
  /// A new empty file for writing.
  UniqueFd new_file(const std::string& name) {
    // O_EXCL makes the open fail if the name is already there, so a test cannot write over another
    // one's file.
    return UniqueFd(::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  }
  std::string content_of(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path dir_;
};

TEST_F(FileIo, ReadsAFileAPieceAtATimeToItsEnd) {
  const std::string bytes = patterned_bytes(150'000);
  FileUploadSource source(file_with("snapshot", bytes, O_RDONLY), runtime.blocking_pool());
  std::vector<std::size_t> sizes;
  std::string read;
  auto body = [&]() -> Task<void> {
    // Larger than kFilePieceBytes on purpose, so that the piece limit and not the buffer decides
    // the size of a read.
    std::vector<std::uint8_t> buffer(100'000);
    for (;;) {
      auto reading = source.read(buffer);
      const auto count = co_await std::move(reading);
      CO_ASSERT_TRUE(count.has_value());
      sizes.push_back(*count);
      // The final 0 is recorded before the loop ends, which is why the expected sizes close with
      // it.
      if (*count == 0) break;
      read.append(reinterpret_cast<const char*>(buffer.data()), *count);
    }
  };
  run(body());
  // Two full pieces make 131,072 bytes, and 18,928 more complete the 150,000.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{65'536, 65'536, 18'928, 0}));
  EXPECT_EQ(read, bytes);
}

TEST_F(FileIo, WritesAPieceAtATimeAndFlushes) {
  // One full write and a remainder of 34,464 bytes, so both the cap and a short last piece are
  // seen.
  const std::string bytes = patterned_bytes(kFileWriteBytes + 34'464);
  FileDownloadSink sink(new_file("target"), runtime.blocking_pool());
  std::vector<std::size_t> sizes;
  auto body = [&]() -> Task<void> {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      auto writing = sink.write(bytes_of(rest));
      const auto count = co_await std::move(writing);
      CO_ASSERT_TRUE(count.has_value());
      sizes.push_back(*count);
      // Goes on from the count reported and not from the size offered, since a write may take less
      // than it is given.
      rest.remove_prefix(*count);
    }
    auto flushing = sink.flush();
    const auto flushed = co_await std::move(flushing);
    EXPECT_TRUE(flushed.has_value());
  };
  run(body());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{kFileWriteBytes, 34'464}));
  EXPECT_EQ(content_of("target"), bytes);

  // A whole buffer handed over is written whole, after what came before.
  const std::string more = patterned_bytes(2 * kFileWriteBytes + 7);
  // The buffer is more than twice kFileWriteBytes, which shows that write_all does not stop at the
  // limit of a single write(). It follows on from the offset where the earlier writes ended.
  auto rest = [&]() -> Task<void> {
    auto writing = sink.write_all(std::vector<std::uint8_t>(more.begin(), more.end()));
    const auto wrote = co_await std::move(writing);
    EXPECT_TRUE(wrote.has_value());
  };
  run(rest());
  EXPECT_EQ(content_of("target"), bytes + more);
}

// A failure of the system carries its text; a job the pool lost says so.
TEST_F(FileIo, FailsWithTheSystemsTextOrALostJob) {
  enum class Op { Read, Write, Flush };
  struct Case {
    const char* name;
    Op op;
    int flags;  ///< of the file; -1 for the write end of a pipe
    bool pool_stopped;
    std::string text;
  };
  // The descriptor's access mode or kind provokes the system errors: the wrong direction gives
  // EBADF, and fsync on a pipe gives EINVAL. The stopped-pool cases use a file that would work, so
  // the lost job is the only cause left.
  const std::vector<Case> cases = {
      {"reading a file opened for writing", Op::Read, O_WRONLY, false, "Bad file descriptor (os error 9)"},
      {"writing a file opened for reading", Op::Write, O_RDONLY, false, "Bad file descriptor (os error 9)"},
      {"flushing a pipe", Op::Flush, -1, false, "Invalid argument (os error 22)"},
      {"reading on a stopped pool", Op::Read, O_RDONLY, true, "background task failed"},
      {"writing on a stopped pool", Op::Write, O_WRONLY, true, "background task failed"},
      {"flushing on a stopped pool", Op::Flush, O_WRONLY, true, "background task failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a pool of its own, as a stopped one would spoil the cases after it.
    common::async::BlockingPool pool(1);
    if (c.pool_stopped) pool.stop();
    UniqueFd file;
    // Declared outside the branch so that the read end stays open for the whole case.
    UniqueFd pipe_reader;
    if (c.flags < 0) {
      int ends[2] = {-1, -1};
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      pipe_reader.reset(ends[0]);
      file.reset(ends[1]);
    } else {
      file = file_with(c.name, "some bytes", c.flags);
    }
    // Stays empty when the operation succeeds, so an unexpected success fails the comparison at
    // the end.
    std::optional<IoFailure> failure;
    auto body = [&]() -> Task<void> {
      if (c.op == Op::Read) {
        FileUploadSource source(std::move(file), pool);
        std::vector<std::uint8_t> buffer(16);
        auto reading = source.read(buffer);
        auto outcome = co_await std::move(reading);
        if (!outcome) failure = outcome.error();
      } else {
        FileDownloadSink sink(std::move(file), pool);
        if (c.op == Op::Write) {
          auto writing = sink.write(bytes_of("more"));
          auto outcome = co_await std::move(writing);
          if (!outcome) failure = outcome.error();
        } else {
          auto flushing = sink.flush();
          auto outcome = co_await std::move(flushing);
          if (!outcome) failure = outcome.error();
        }
      }
    };
    run(body());
    EXPECT_EQ(failure, (IoFailure{IoFailureKind::Other, c.text}));
  }
}

// An abandoned read or write ends while its job still waits in the pool;
// the job then runs on a buffer of its own: what it reads never reaches the
// caller's buffer, and what it writes is what the buffer held at the call.
TEST_F(FileIo, AbandonedWaitsEndAtOnceAndTheJobKeepsToItsOwnBuffer) {
  // The same steps serve both directions; what differs is which object owns the file and what the
  // buffer holds at first.
  for (const bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "read" : "write");
    HeldPool held;
    const std::string name = reading ? "abandoned-read" : "abandoned-write";
    UniqueFd file = reading ? file_with(name, "snapshot bytes", O_RDONLY) : new_file(name);
    // Shares the file's offset, which the job moves once it has run.
    const UniqueFd offset_probe(::dup(file.get()));
    // Eight bytes, as many as the read buffer holds, so a finished job leaves the offset at 8 in
    // both directions.
    const std::string written = "download";
    std::vector<std::uint8_t> buffer(8, '.');
    if (!reading) buffer.assign(written.begin(), written.end());
    // Only one of the two objects receives the file. The other gets an empty descriptor and is not
    // used in that round.
    FileUploadSource source(reading ? std::move(file) : UniqueFd(), held.pool());
    FileDownloadSink sink(reading ? UniqueFd() : std::move(file), held.pool());
    CancellationToken stop;
    auto body = [&]() -> Task<void> {
      auto racing = common::async::run_until_cancelled(stop, reading ? source.read(buffer) : sink.write(buffer));
      auto started = co_await start_here(std::move(racing));
      // Cancelling before the job is queued would only show that nothing was started, so the test
      // waits until the pool has it.
      const bool queued = co_await eventually([&] { return held.job_queued(); });
      CO_ASSERT_TRUE(queued);
      stop.cancel();
      auto outcome = co_await finish(started);
      EXPECT_FALSE(outcome.has_value());
      // The job has not run: the pool is still held.
      EXPECT_EQ(::lseek(offset_probe.get(), 0, SEEK_CUR), 0);
      // Overwritten while the job still waits. A read into this buffer would later replace the
      // marks with "snapshot", and a write from it would put them into the file.
      buffer.assign(8, '!');
      held.let_go();
      // The probe shares the offset, so 8 means that the job has made its read or write.
      const bool ran = co_await eventually([&] { return ::lseek(offset_probe.get(), 0, SEEK_CUR) == 8; });
      EXPECT_TRUE(ran);
    };
    run(body());
    // Checked after the job has run, so the marks prove that the read kept its bytes to itself.
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(8, '!'));
    if (!reading) {
      // The file holds the bytes as they were at the call, not the marks put in the buffer later.
      EXPECT_EQ(content_of(name), written);
    }
  }
}

}  // namespace
}  // namespace brackmoor::secret_https
