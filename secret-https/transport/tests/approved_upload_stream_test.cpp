/*
 * Drains upload streams built over sources in memory and checks how they split the bytes and how
 * they end when the source holds exactly, fewer or more bytes than approved. Both tests go through
 * drain_upload, which gathers chunk sizes, joined bytes and the failure, so one table row can
 * check splitting, content and ending together.
 */
#include "secret-https/transport/approved_upload_stream.h"

#include "common/async/tests/support/async_test_support.h"
#include "secret-https/transport/tests/support/memory_io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brackmoor::secret_https {
namespace {

using testing::MemorySource;

/// Every item of the stream: the chunk sizes, then the failure if any.
struct Drained {
  std::vector<std::size_t> chunks;
  std::string bytes;
  std::optional<IoFailure> failure;
};

common::async::Task<Drained> drain_upload(ApprovedUploadStream stream) {
  Drained drained;
  for (;;) {
    auto next = stream.next();
    auto item = co_await std::move(next);
    // An empty item is the end of the stream, while an item holding an error is its failure. The
    // loop leaves at either.
    if (!item) break;
    if (!*item) {
      drained.failure = item->error();
      break;
    }
    drained.chunks.push_back((*item)->size());
    drained.bytes += **item;
  }
  // Nothing more after the end or a failure.
  auto after = stream.next();
  EXPECT_FALSE(co_await std::move(after));
  co_return drained;
}

class UploadStream : public common::async::testing::AsyncTest {};

TEST_F(UploadStream, YieldsExactlyTheApprovedLength) {
  const std::string bytes(150'000, 'u');
  struct Case {
    std::string source;
    std::uint64_t approved;
    std::size_t most_per_read;
    std::vector<std::size_t> chunks;
    std::optional<IoFailure> failure;
  };
  const IoFailure shorter{IoFailureKind::UnexpectedEnd, "upload descriptor shorter than approved length"};
  const IoFailure longer{IoFailureKind::InvalidData, "upload descriptor exceeds approved length"};
  // The first source offers up to 1,000,000 bytes per read, so the pieces of 65,536 are the
  // stream's own bound: 65,536 + 65,536 + 18,928 = 150,000. A source that is too long still yields
  // its approved bytes before the failure, and with 0 approved the source is read all the same, or
  // "x" would go unnoticed.
  const std::vector<Case> cases = {
      {bytes, 150'000, 1'000'000, {65'536, 65'536, 18'928}, std::nullopt},
      {"abcdef", 6, 4, {4, 2}, std::nullopt},
      {"", 0, 4, {}, std::nullopt},
      {"abcde", 6, 4, {4, 1}, shorter},
      {"abcdefg", 6, 4, {4, 2}, longer},
      {"x", 0, 4, {}, longer},
  };
  for (const auto& c : cases) {
    auto drained = run(
        drain_upload(approved_upload_stream(std::make_unique<MemorySource>(c.source, c.most_per_read), c.approved)));
    EXPECT_EQ(drained.chunks, c.chunks) << c.source.size() << " of " << c.approved;
    EXPECT_EQ(drained.failure, c.failure) << c.source.size() << " of " << c.approved;
    EXPECT_EQ(drained.bytes, c.source.substr(0, drained.bytes.size()));
  }
}

TEST_F(UploadStream, PassesTheSourcesOwnFailureOn) {
  auto source = std::make_unique<MemorySource>("abcdef", 4);
  source->fail_at = {{4, IoFailure{IoFailureKind::Other, "bad file descriptor"}}};
  auto drained = run(drain_upload(approved_upload_stream(std::move(source), 6)));
  // Only 4 of the 6 approved bytes came, yet the source's own failure must win over the "shorter
  // than approved" one.
  EXPECT_EQ(drained.chunks, std::vector<std::size_t>{4});
  EXPECT_EQ(drained.failure, (IoFailure{IoFailureKind::Other, "bad file descriptor"}));
}

}  // namespace
}  // namespace brackmoor::secret_https
