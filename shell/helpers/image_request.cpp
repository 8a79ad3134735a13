/*
 * Answers one JSON image request read from standard input, either with the image's dimensions or
 * with a transformed copy as Base64 PNG. The request is reduced to a source, a path or inline
 * data, and then goes to one of two routes: measuring, which only probes the size, or
 * transforming, which loads, probes, checks the operations, decodes, applies and encodes in that
 * order. The cheap checks stand before the decoding, so an oversized image or a bad list is
 * refused before pixels are allocated. Each step hands back a value or a message, and the first
 * message ends the request.
 */
#include "shell/helpers/image_request.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/value.hpp>

#include <cerrno>

#include "common/image/byte_stream.h"
#include "common/image/image.h"
#include "common/image/png_encoder.h"
#include "common/json/json.h"
#include "common/text/base64.h"
#include "shell/helpers/helper_frame.h"
#include "shell/helpers/image_operations.h"

namespace brackmoor::shell {

namespace image_request_detail {

constexpr const char* kInvalidRequestText = "Invalid image request";
constexpr const char* kMissingDataText = "Missing image data";
constexpr const char* kUnknownModeText = "Unknown image mode";
constexpr const char* kInvalidPathText = "Invalid image path";
constexpr const char* kNotAFileText = "Image path is not a file";
constexpr const char* kFileTooLargeText = "Image file too large";
constexpr const char* kDataTooLargeText = "Image data too large";
constexpr const char* kInvalidDataText = "Invalid image data";
constexpr const char* kNoPixelsText = "Image has no pixels";
constexpr const char* kTooManyPixelsText = "Image exceeds 40 megapixels";
constexpr const char* kDimensionsChangedText = "Image dimensions changed while decoding";
constexpr const char* kOutputTooLargeText = "Output too large";

/// Where the image comes from.
struct ImageSource {
  std::optional<std::string> path;  ///< a file path, when given
  // Borrows from the parsed request, which must outlive this struct.
  std::string_view data;            ///< the Base64 text otherwise
};

/// Base64 with or without "=" padding; trailing bits must be zero.
std::expected<std::vector<std::uint8_t>, std::string> decode_image_data(std::string_view text) {
  if (text.size() > kMaxImageDataChars) return std::unexpected(kDataTooLargeText);
  std::string padded(text);
  // A single leftover character carries 6 bits, less than a byte, so no padding can complete it.
  // Six characters get two "=" and seven get one.
  if (padded.size() % 4 == 1) return std::unexpected(kInvalidDataText);
  if (padded.size() % 4 != 0) padded.append(4 - padded.size() % 4, '=');
  auto bytes = common::text::base64_decode(padded);
  if (!bytes) return std::unexpected(kInvalidDataText);
  // The character limit alone is slightly too loose: 178956975 characters can decode to 134217731
  // bytes, 3 over the limit.
  if (bytes->size() > kMaxImageFileBytes) return std::unexpected(kDataTooLargeText);
  return std::move(*bytes);
}

/// The whole file, at most kMaxImageFileBytes; any failure is "too large".
std::expected<std::vector<std::uint8_t>, std::string> read_image_file(const OpenImageFile& file) {
  // The spare byte lets an unchanged file finish without growing the buffer: for 1000 bytes the
  // buffer has 1001, and the read into the last one reports the end.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(file.length, kMaxImageFileBytes)) + 1);
  std::size_t have = 0;
  for (;;) {
    // Full means the file is longer than its metadata said. Growing before the read also keeps the
    // requested count above 0; a read of 0 bytes would look like the end of the file.
    if (have == bytes.size()) {
      // The buffer is never larger than the limit plus one byte, so filling it at that size proves
      // the file is too long.
      if (bytes.size() > kMaxImageFileBytes) return std::unexpected(kFileTooLargeText);
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaxImageFileBytes + 1));
    }
    const ssize_t got = ::read(file.fd.get(), bytes.data() + have, bytes.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(kFileTooLargeText);
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have > kMaxImageFileBytes) return std::unexpected(kFileTooLargeText);
  bytes.resize(have);
  return bytes;
}

std::expected<std::vector<std::uint8_t>, std::string> load_image_input(const ImageSource& source) {
  if (!source.path) return decode_image_data(source.data);
  auto file = open_image_file(*source.path);
  if (!file) return std::unexpected(std::move(file.error()));
  return read_image_file(*file);
}

/// The two size checks after every probe.
std::expected<void, std::string> check_probed_size(const common::image::ImageSize& size) {
  if (size.width == 0 || size.height == 0) return std::unexpected(kNoPixelsText);
  // 8000 × 5000 is exactly the limit and passes. The product needs 64 bits.
  if (std::uint64_t{size.width} * size.height > kMaxImagePixels) return std::unexpected(kTooManyPixelsText);
  return {};
}

// A file is probed through its descriptor without being loaded whole, whereas inline data has to
// be decoded from Base64 first. Pixels are not decoded on either route.
std::expected<std::string, std::string> measure(const ImageSource& source) {
  std::expected<common::image::ImageSize, std::string> size;
  if (source.path) {
    auto file = open_image_file(*source.path);
    if (!file) return std::unexpected(std::move(file.error()));
    // The stream reads from a descriptor that `file` owns, so the probe has to finish within this
    // block.
    common::image::FileStream stream(file->fd.get());
    size = common::image::probe_image_size(stream);
  } else {
    auto bytes = decode_image_data(source.data);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    size = common::image::probe_image_size(*bytes);
  }
  if (!size) return std::unexpected(std::move(size.error()));
  if (auto fits = check_probed_size(*size); !fits) return std::unexpected(std::move(fits.error()));
  std::string reply =
      "{\"height\":" + std::to_string(size->height) + ",\"width\":" + std::to_string(size->width) + "}";
  if (reply.size() >= kSizeReplyBound) return std::unexpected(kOutputTooLargeText);
  return reply;
}

std::expected<std::string, std::string> transform(const ImageSource& source, const boost::json::value* operations) {
  // Held in memory as a whole because the same bytes are read twice, by the probe and by the
  // decoder.
  auto bytes = load_image_input(source);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto size = common::image::probe_image_size(*bytes);
  if (!size) return std::unexpected(std::move(size.error()));
  if (auto fits = check_probed_size(*size); !fits) return std::unexpected(std::move(fits.error()));
  // Checked against the probed size before decoding, so a refused list costs no decoding.
  auto list = parse_image_operations(operations, size->width, size->height);
  if (!list) return std::unexpected(std::move(list.error()));
  common::image::DecodeLimits limits;
  limits.max_width = size->width;
  limits.max_height = size->height;
  auto image = common::image::decode_rgba_image(*bytes, limits);
  if (!image) return std::unexpected(std::move(image.error()));
  // The crops were checked against the probed size. With any other decoded size they could reach
  // outside the pixel buffer.
  if (image->width != size->width || image->height != size->height) return std::unexpected(kDimensionsChangedText);
  // Swapping with an empty vector gives the memory back now, where clear() would keep the capacity
  // while the resizes allocate theirs.
  std::vector<std::uint8_t>().swap(*bytes);  // the file's bytes are done with
  apply_image_operations(*image, *list);
  auto png = common::image::encode_png_limited(image->pixels, image->width, image->height, kMaxEncodedImageBytes);
  if (!png) return std::unexpected(std::move(png.error()));
  // Only the pixels go; the width and height, by now those of the result, are still needed below.
  std::vector<std::uint8_t>().swap(image->pixels);
  // Written by hand in the fixed order data, height, width; Base64 needs no
  // escaping.
  std::string reply;
  const std::string height = std::to_string(image->height);
  const std::string width = std::to_string(image->width);
  // Four characters for every three bytes begun: 10 bytes give 12 / 3 * 4 = 16.
  const std::size_t encoded = (png->size() + 2) / 3 * 4;
  // The fixed text takes 30 characters, so 32 covers it and the reply is built in one allocation.
  reply.reserve(encoded + height.size() + width.size() + 32);
  reply += "{\"data\":\"";
  reply += common::text::base64_encode(std::span<const std::uint8_t>(*png));
  reply += "\",\"height\":";
  reply += height;
  reply += ",\"width\":";
  reply += width;
  reply += "}";
  // A PNG of exactly kMaxEncodedImageBytes becomes 83885952 characters, which leaves 127 for the
  // names, numbers and punctuation.
  if (reply.size() > kMaxImageReplyBytes) return std::unexpected(kOutputTooLargeText);
  return reply;
}

}  // namespace image_request_detail

std::expected<OpenImageFile, std::string> open_image_file(const std::string& path) {
  using namespace image_request_detail;
  // O_NONBLOCK: a FIFO or device named here must not hang the helper.
  common::os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    // Saved first, because the stat below may overwrite errno.
    const int error = errno;
    struct stat info {};
    // Some special files, such as sockets, cannot be opened at all. This lookup only picks the
    // message, so they are reported like other non-files.
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return std::unexpected(kNotAFileText);
    return std::unexpected(common::os::describe_errno(error));
  }
  struct stat info {};
  // Asks the descriptor and not the path, so the answer is about the file actually opened even if
  // the path has since been replaced.
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(common::os::describe_errno(errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(kNotAFileText);
  // The length is only a snapshot; read_image_file enforces the limit again on what it really
  // reads.
  if (static_cast<std::uint64_t>(info.st_size) > kMaxImageFileBytes) return std::unexpected(kFileTooLargeText);
  return OpenImageFile{std::move(fd), static_cast<std::uint64_t>(info.st_size)};
}

std::expected<std::string, std::string> process_image_request(std::string_view request) {
  using namespace image_request_detail;
  auto parsed = common::json::parse(request);
  if (!parsed) return std::unexpected(kInvalidRequestText);
  const auto* object = parsed->if_object();
  // Valid JSON that is not an object, such as a list, gets the same answer as an empty object.
  if (object == nullptr || object->empty()) return std::unexpected(kMissingDataText);

  bool size_mode = false;
  // A null mode counts as absent and means transform; "size" is the only name accepted.
  if (const auto* mode = object->if_contains("mode"); mode != nullptr && !mode->is_null()) {
    const auto* name = mode->if_string();
    if (name == nullptr || *name != "size") return std::unexpected(kUnknownModeText);
    size_mode = true;
  }
  ImageSource source;
  if (const auto* path = object->if_contains("path"); path != nullptr && !path->is_null()) {
    const auto* text = path->if_string();
    // A NUL would end the C string given to open(), so "a\0b" would open "a" instead.
    if (text == nullptr || text->empty() || std::string_view(*text).find('\0') != std::string_view::npos) {
      return std::unexpected(kInvalidPathText);
    }
    // A path wins: "data" is not looked at when both are given.
    source.path = std::string(*text);
  } else {
    const auto* data = object->if_contains("data");
    const auto* text = data != nullptr ? data->if_string() : nullptr;
    if (text == nullptr || text->empty()) return std::unexpected(kMissingDataText);
    source.data = *text;
  }
  if (size_mode) return measure(source);
  // Without "operations" this passes a null pointer, which parses to an empty list, and the image
  // is simply re-encoded as PNG.
  return transform(source, object->if_contains("operations"));
}

int run_image_operation_helper() {
  std::expected<std::string, std::string> reply;
  // Exceptions such as a failed allocation end here as a reported failure instead of terminating
  // the process.
  try {
    auto request = read_limited_stdin(kImageRequestLimit);
    if (!request) return fail(request.error());
    reply = process_image_request(*request);
  } catch (...) {
    // A broken invariant drops the partial work and ends as a failure.
    return fail("Internal error");
  }
  if (!reply) return fail(reply.error());
  // Reached only with a complete reply, so no partial result precedes an error from the steps
  // above.
  if (auto written = write_reply(*reply); !written) return fail(written.error());
  return 0;
}

}  // namespace brackmoor::shell
