// The output reader on a plain pipe: what it keeps at the 4 MiB edge, that
// it drains past the edge so a writer is never left blocked, its stop, and
// a read error.
#include "common/os/files.h"
#include "media/ocr/tesseract_run.h"
#include "media/ocr/tests/support/ocr_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace brackmoor::media {
namespace {

using common::os::UniqueFd;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe make_pipe() {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

/// Writes `size` bytes, a counting pattern, in pieces of `piece`, then
/// closes the pipe; answers how many were written.
std::size_t write_all(UniqueFd fd, std::size_t size, std::size_t piece) {
  std::string bytes(piece, '\0');
  std::size_t written = 0;
  while (written < size) {
    const std::size_t n = std::min(piece, size - written);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('a' + (written + i) % 26);
    const ssize_t got = ::write(fd.get(), bytes.data(), n);
    if (got <= 0) break;
    written += static_cast<std::size_t>(got);
  }
  return written;
}

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

struct SizeCase {
  std::string name;
  std::size_t size;
  std::size_t piece;
  bool over;
};

void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class ReadOcrOutput : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ReadOcrOutput, KeepsUpToTheLimitAndDrainsPastIt) {
  const SizeCase& c = GetParam();
  Pipe pipe = make_pipe();
  auto writer = std::async(std::launch::async, write_all, std::move(pipe.write), c.size, c.piece);
  std::atomic<bool> limit{false};
  const auto read = read_ocr_output(pipe.read.get(), limit, -1);
  // Every byte was taken off the pipe, the dropped ones too.
  EXPECT_EQ(writer.get(), c.size);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(limit.load(), c.over);
  if (c.over) {
    EXPECT_LE(read->size(), kOcrOutputLimit);
  } else {
    // Compared whole but not printed: four mebibytes would bury the report.
    EXPECT_EQ(read->size(), c.size);
    EXPECT_TRUE(*read == pattern(c.size));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ReadOcrOutput,
    ::testing::Values(
        SizeCase{.name = "nothing", .size = 0, .piece = 1, .over = false},
        SizeCase{.name = "a few blocks", .size = 3 * 16'384 + 5, .piece = 7'000, .over = false},
        SizeCase{.name = "exactly the limit", .size = kOcrOutputLimit, .piece = 65'536, .over = false},
        SizeCase{.name = "exactly the limit in odd pieces", .size = kOcrOutputLimit, .piece = 4'093, .over = false},
        SizeCase{.name = "one byte more", .size = kOcrOutputLimit + 1, .piece = 65'536, .over = true},
        SizeCase{.name = "twice the limit", .size = 2 * kOcrOutputLimit, .piece = 65'536, .over = true}),
    [](const auto& info) { return testing::case_name(info.param.name); });

TEST(ReadOcrOutputStop, EndsAtOnceWhenStoppedWhileTheWriterHoldsThePipe) {
  Pipe pipe = make_pipe();
  ASSERT_EQ(::write(pipe.write.get(), "abc", 3), 3);
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  ASSERT_TRUE(stop);
  std::atomic<bool> limit{false};
  auto reader = std::async(std::launch::async, [&] { return read_ocr_output(pipe.read.get(), limit, stop.get()); });
  // The reader has the three bytes and waits for more: the writer is open.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(stop.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  const auto read = reader.get();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().value(), ECANCELED);
}

TEST(ReadOcrOutputError, AnswersTheReadError) {
  UniqueFd folder(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  std::atomic<bool> limit{false};
  const auto read = read_ocr_output(folder.get(), limit, -1);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().value(), EISDIR);
}

}  // namespace
}  // namespace brackmoor::media
