/*
 * Reads a source chunk by chunk, counting down the approved bytes still to come, then probes once
 * for surplus data. With 100,000 approved bytes and full reads, the chunks are 65,536 and 34,464
 * bytes, and the third call probes. Calls to next must not overlap, because the count changes only
 * after a read returns.
 */
#include "secret-https/transport/approved_upload_stream.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

namespace brackmoor::secret_https {

ApprovedUploadStream::ApprovedUploadStream(std::unique_ptr<UploadSource> source, std::uint64_t approved_length)
    : source_(std::move(source)), remaining_(approved_length) {}

common::async::Task<std::optional<std::expected<std::string, IoFailure>>> ApprovedUploadStream::next() {
  using Item = std::expected<std::string, IoFailure>;
  if (finished_) co_return std::nullopt;
  if (remaining_ > 0) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, kUploadChunkBytes));
    std::string chunk(wanted, '\0');
    auto reading = source_->read(std::span(reinterpret_cast<std::uint8_t*>(chunk.data()), chunk.size()));
    auto read = co_await std::move(reading);
    if (!read) {
      finished_ = true;
      co_return Item(std::unexpected(std::move(read.error())));
    }
    if (*read == 0) {
      finished_ = true;
      co_return Item(std::unexpected(IoFailure{IoFailureKind::UnexpectedEnd, std::string(kUploadShorterText)}));
    }
    // A short read only shrinks the chunk; the next call asks for the rest. The min stops an
    // overlarge count from wrapping remaining_.
    const std::size_t got = std::min(*read, wanted);
    chunk.resize(got);
    remaining_ -= got;
    co_return Item(std::move(chunk));
  }
  // The approved length is all there: the source must end here.
  finished_ = true;
  // One byte is enough to tell a longer source; with an approved length of 0 the first call comes
  // straight here.
  std::array<std::uint8_t, 1> probe{};
  auto probing = source_->read(std::span(probe));
  auto read = co_await std::move(probing);
  if (!read) co_return Item(std::unexpected(std::move(read.error())));
  if (*read != 0)
    co_return Item(std::unexpected(IoFailure{IoFailureKind::InvalidData, std::string(kUploadLongerText)}));
  co_return std::nullopt;
}

ApprovedUploadStream approved_upload_stream(std::unique_ptr<UploadSource> source, std::uint64_t approved_length) {
  return ApprovedUploadStream(std::move(source), approved_length);
}

}  // namespace brackmoor::secret_https
