/*
 * Packs a text into one gzip member and unpacks one again, both by running a zlib stream over
 * memory until it reports its end. Each pass of either loop hands zlib the input not yet consumed
 * and the free part of the output string, then advances by what zlib really used. Once the init
 * call has succeeded, a guard releases the stream on success and failure alike.
 */
#include "files/saved_changes/gzip_member.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace brackmoor::files {

namespace gzip_member_detail {

constexpr int kCompressionLevel = 6;
/// Window bits 15 plus 16: the gzip wrapper, not zlib's.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;
constexpr int kUnknownOperatingSystem = 255;
constexpr std::size_t kOutputChunk = 1 << 20;

/// zlib counts input in 32-bit units; feed large inputs in pieces.
constexpr std::size_t kMaxInputPiece = std::numeric_limits<uInt>::max();

/// Ends a zlib stream on every way out.
template <int (*End)(z_streamp)>
struct StreamGuard {
  // Not owned and must outlive the guard; both functions declare the stream first, so it is
  // destroyed last.
  z_stream* stream;
  ~StreamGuard() { End(stream); }
};

}  // namespace gzip_member_detail

std::expected<std::string, int> gzip_compress(std::string_view bytes) {
  using namespace gzip_member_detail;
  z_stream stream{};
  if (int status = deflateInit2(&stream, kCompressionLevel, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                                Z_DEFAULT_STRATEGY);
      status != Z_OK) {
    return std::unexpected(status);
  }
  StreamGuard<deflateEnd> guard{&stream};
  // zlib keeps only a pointer to this header, so it must live until deflate has written it.
  // Without it zlib would write the platform's own system code, and equal texts could pack
  // differently on different systems.
  gz_header header{};
  header.os = kUnknownOperatingSystem;
  if (int status = deflateSetHeader(&stream, &header); status != Z_OK) return std::unexpected(status);

  std::string out;
  out.resize(deflateBound(&stream, bytes.size()) + 32);
  std::size_t consumed = 0;
  for (;;) {
    const std::size_t piece = std::min(bytes.size() - consumed, kMaxInputPiece);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + consumed));
    stream.avail_in = static_cast<uInt>(piece);
    // An empty text has a piece of 0 and is last at once, so Z_FINISH still writes a whole member.
    const bool last = consumed + piece == bytes.size();
    if (stream.total_out == out.size()) out.resize(out.size() * 2);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + stream.total_out);
    stream.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size() - stream.total_out, kMaxInputPiece));
    const int status = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
    consumed += piece - stream.avail_in;
    if (status == Z_STREAM_END) break;
    if (status != Z_OK && status != Z_BUF_ERROR) return std::unexpected(status);
  }
  out.resize(stream.total_out);
  return out;
}

std::expected<std::string, GzipFailure> gzip_decompress(std::string_view bytes, std::uint64_t max_output) {
  using namespace gzip_member_detail;
  z_stream stream{};
  if (inflateInit2(&stream, kGzipWindowBits) != Z_OK) return std::unexpected(GzipFailure::Damaged);
  StreamGuard<inflateEnd> guard{&stream};

  const std::uint64_t cap = max_output + 1;
  std::string out;
  std::size_t consumed = 0;
  for (;;) {
    const std::size_t piece = std::min(bytes.size() - consumed, kMaxInputPiece);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + consumed));
    stream.avail_in = static_cast<uInt>(piece);
    const std::size_t produced = out.size();
    // The loop goes on only while out is shorter than cap, so this subtraction cannot reach zero
    // or wrap. With a limit of 10 the first pass offers 11 bytes.
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(kOutputChunk, cap - produced));
    out.resize(produced + room);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    stream.avail_out = static_cast<uInt>(room);
    const int status = inflate(&stream, Z_NO_FLUSH);
    consumed += piece - stream.avail_in;
    out.resize(produced + room - stream.avail_out);
    if (status == Z_STREAM_END) {
      // A blob is exactly one member: anything after it is damage.
      if (consumed != bytes.size()) return std::unexpected(GzipFailure::Damaged);
      return out;
    }
    if (out.size() >= cap) return std::unexpected(GzipFailure::TooLarge);
    // With no input left, inflate makes no progress and answers Z_BUF_ERROR. A member that is cut
    // short, or an empty input, ends here instead of looping forever.
    if (status == Z_BUF_ERROR && consumed == bytes.size()) return std::unexpected(GzipFailure::Damaged);
    if (status != Z_OK && status != Z_BUF_ERROR) return std::unexpected(GzipFailure::Damaged);
  }
}

}  // namespace brackmoor::files
