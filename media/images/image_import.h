// Turning the bytes of one picture into a chat image: the shell's image
// helper measures it, converts it to a PNG whose longer side is at most
// 2,400 pixels and draws a thumbnail; the store then keeps the original, the
// PNG and the record. The engine decodes no picture itself: it only checks
// sizes, builds the helper's requests and decodes their Base64 answers.
#pragma once

#include "common/async/cancellation_token.h"
#include "common/async/task.h"
#include "common/errors/core_error.h"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace brackmoor::media {

class ImageStore;

inline constexpr std::string_view kUnsupportedImageText = "Unsupported image.";
inline constexpr std::string_view kChooseImageText = "Choose a PNG, JPEG or WebP image under 15 MB.";
inline constexpr std::string_view kInvalidImageDataText = "Invalid image data.";
inline constexpr std::string_view kOpenChatFirstText = "Open a chat first.";
inline constexpr std::string_view kUndecodableImageText = "Image exceeds 40 megapixels or cannot be decoded.";
inline constexpr std::string_view kConversionFailedText = "Image conversion failed.";
inline constexpr std::string_view kConversionInvalidDataText = "Image conversion returned invalid data.";
inline constexpr std::string_view kConversionTooLargeText = "Image conversion exceeded its output limit.";
inline constexpr std::string_view kThumbnailUnavailableText = "Image thumbnail unavailable.";

/// The largest picture imported, and the longest Base64 text of a data URL
/// (which bounds the picture at that size).
inline constexpr std::size_t kImageBytesLimit = 15'000'000;
inline constexpr std::size_t kImageDataUrlTextLimit = 20'000'000;
inline constexpr std::uint64_t kImagePixelLimit = 40'000'000;
/// The converted PNG's longer side, and the thumbnail's width.
inline constexpr std::uint64_t kConvertedSideLimit = 2'400;
inline constexpr std::uint64_t kThumbnailWidthLimit = 300;
/// The thumbnail's Base64 text is shorter than this.
inline constexpr std::size_t kThumbnailTextLimit = 2'000'000;
inline constexpr std::size_t kImageNameUnits = 200;
inline constexpr std::size_t kImageSourceUnits = 100;
inline constexpr std::size_t kChatIdBytesLimit = 200;

/// The picture of a data URL: "data:image/png;base64," (or jpeg, webp),
/// then canonical standard Base64 of at most 20,000,000 characters. No comma
/// is "Unsupported image.", another prefix or a longer text "Choose a PNG,
/// JPEG or WebP image under 15 MB." (before any decoding), Base64 that does
/// not decode "Invalid image data.".
common::Result<std::string> decode_image_data_url(std::string_view data_url);

/// Imports one picture into the chat's images: the three helper requests
/// one after the other through the store's helper, then <id>.original,
/// <id>.png and, last, the record <id>.json. Answers the record with
/// "preview", a PNG data URL of the thumbnail that is never stored. An import
/// that stops before its record is written removes the files it wrote; one
/// cancelled after that fails although the image stays stored.
common::async::Task<common::Result<boost::json::object>> import_image(std::shared_ptr<ImageStore> store,
                                                                      std::string bytes, std::string name,
                                                                      std::string source, std::string chat_id,
                                                                      common::async::CancellationToken scope);

}  // namespace brackmoor::media
