/*
 * Packs a header and a payload into one zlib stream and unpacks a stored stream, both in memory.
 * Each direction loops over zlib calls, since lengths are limited per call and the output buffer
 * may have to grow. The zlib state sits in an owner struct whose destructor frees it on every
 * return, but only once initialisation has succeeded. Compression failures become I/O errors; bad
 * streams become corrupt-data errors.
 */
#include "local-git/store/zlib_stream.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "common/os/files.h"

namespace brackmoor::local_git {

namespace {
constexpr int kObjectCompressionLevel = 6;
constexpr std::string_view kInflateFailedText = "zlib decompression failed: {}";
constexpr std::string_view kInflatedTooLargeText = "decompressed Git object exceeds the maximum size";
constexpr std::string_view kTruncatedStreamText = "stream ends before its end marker";
constexpr std::string_view kTrailingBytesText = "bytes follow the end of the stream";
// The first output buffer: most objects are small, and a large buffer
// zero-filled for each of them cost more than inflating them.
constexpr std::size_t kInflateFirstBuffer = 1024;

// zlib takes uInt lengths; feed it at most this much per call.
constexpr std::size_t kZlibStep = std::numeric_limits<uInt>::max();

// msg can be null, for instance after a failed init; zError then gives the fixed text for the
// code.
std::string zlib_message(const z_stream& stream, int code) {
  if (stream.msg != nullptr) return stream.msg;
  return zError(code);
}

LocalGitError inflate_failed(std::string_view why) {
  return LocalGitError::corrupt(fmt::format(fmt::runtime(kInflateFailedText), why));
}

// zlib's internal state points back to this z_stream, so the struct must not be copied or moved
// once initialised.
struct DeflateStream {
  z_stream stream{};
  bool ready = false;
  ~DeflateStream() {
    if (ready) deflateEnd(&stream);
  }
};

struct InflateStream {
  z_stream stream{};
  bool ready = false;
  ~InflateStream() {
    if (ready) inflateEnd(&stream);
  }
};

LocalGitError deflate_failed(const z_stream& stream, int code) {
  return LocalGitError::io_error(common::os::error_of(EIO),
                                 "zlib compression failed: " + zlib_message(stream, code));
}
}  // namespace

std::expected<std::string, LocalGitError> deflate_object(std::string_view header,
                                                         std::string_view payload) {
  DeflateStream deflater;
  const int init = deflateInit(&deflater.stream, kObjectCompressionLevel);
  if (init != Z_OK) return std::unexpected(deflate_failed(deflater.stream, init));
  deflater.ready = true;
  z_stream& stream = deflater.stream;
  std::string out;
  out.resize(deflateBound(&stream, static_cast<uLong>(header.size() + payload.size())) + 64);
  std::size_t produced = 0;
  const std::string_view pieces[] = {header, payload};
  for (std::size_t piece = 0; piece < 2; ++piece) {
    std::string_view input = pieces[piece];
    const bool last_piece = piece == 1;
    // The exit test is at the end, so an empty payload still gets one pass with Z_FINISH, without
    // which the stream would have no end marker.
    for (;;) {
      const std::size_t step = std::min(input.size(), kZlibStep);
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
      stream.avail_in = static_cast<uInt>(step);
      // Z_FINISH goes with the last step of the payload only; sent with the header it would end
      // the stream too soon.
      const int flush = last_piece && step == input.size() ? Z_FINISH : Z_NO_FLUSH;
      int code = Z_OK;
      do {
        if (produced == out.size()) out.resize(out.size() * 2);
        const std::size_t room = std::min(out.size() - produced, kZlibStep);
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
        stream.avail_out = static_cast<uInt>(room);
        code = deflate(&stream, flush);
        produced += room - stream.avail_out;
        // Z_BUF_ERROR is let through: it only means that no progress was possible, as with an
        // empty header.
        if (code == Z_STREAM_ERROR) return std::unexpected(deflate_failed(stream, code));
      } while (stream.avail_out == 0 || (flush == Z_FINISH && code != Z_STREAM_END));
      // The inner loop ends with room left in the output, so zlib has taken the whole step.
      input.remove_prefix(step);
      if (input.empty()) break;
    }
  }
  out.resize(produced);
  return out;
}

std::expected<std::string, LocalGitError> inflate_object(std::string_view stored, std::size_t cap) {
  InflateStream inflater;
  const int init = inflateInit(&inflater.stream);
  if (init != Z_OK) return std::unexpected(inflate_failed(zlib_message(inflater.stream, init)));
  inflater.ready = true;
  z_stream& stream = inflater.stream;
  std::string out;
  // Grow with what arrives instead of trusting any size up front.
  out.resize(std::min(cap, std::max<std::size_t>(kInflateFirstBuffer, stored.size() * 4)));
  std::size_t produced = 0;
  std::string_view input = stored;
  for (;;) {
    const std::size_t step = std::min(input.size(), kZlibStep);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream.avail_in = static_cast<uInt>(step);
    if (produced == out.size()) {
      // With a cap of 0 the buffer starts empty and this is the answer before any inflating.
      if (produced >= cap) return std::unexpected(LocalGitError::limit_exceeded(std::string(kInflatedTooLargeText)));
      out.resize(std::min(cap, out.size() * 2));
    }
    const std::size_t room = std::min(out.size() - produced, kZlibStep);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    stream.avail_out = static_cast<uInt>(room);
    const int code = inflate(&stream, Z_NO_FLUSH);
    produced += room - stream.avail_out;
    // inflate may stop with input unread when the output is full, so only what it took is dropped.
    input.remove_prefix(step - stream.avail_in);
    // Checked before the end marker: with a cap of 100, an object of 99 bytes passes and one of
    // exactly 100 is refused.
    if (produced >= cap) {
      return std::unexpected(LocalGitError::limit_exceeded(std::string(kInflatedTooLargeText)));
    }
    if (code == Z_STREAM_END) {
      if (!input.empty()) return std::unexpected(inflate_failed(kTrailingBytesText));
      break;
    }
    if (code == Z_BUF_ERROR) {
      // No progress possible: either the output is full (grow it) or the
      // input ran out before the end marker.
      if (stream.avail_out == 0) continue;
      return std::unexpected(inflate_failed(kTruncatedStreamText));
    }
    if (code != Z_OK) return std::unexpected(inflate_failed(zlib_message(stream, code)));
    // All input is used and zlib had room to spare, so nothing is pending and the end marker is
    // missing. With a full buffer there may be more output, so the loop goes on.
    if (input.empty() && stream.avail_out != 0) {
      return std::unexpected(inflate_failed(kTruncatedStreamText));
    }
  }
  out.resize(produced);
  return out;
}

}  // namespace brackmoor::local_git
