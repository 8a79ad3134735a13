#include "media/images/image_import.h"

#include "common/async/cancelled.h"
#include "common/crypto/crypto.h"
#include "common/json/json.h"
#include "common/text/base64.h"
#include "common/text/ids.h"
#include "common/text/text.h"
#include "common/text/time.h"
#include "media/images/image_store.h"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace brackmoor::media {

namespace async = common::async;
namespace bj = boost::json;
using common::CoreError;
using common::Result;
using common::Status;

namespace import_steps {

constexpr std::array<std::string_view, 3> kImageDataUrlPrefixes = {"data:image/png;base64", "data:image/jpeg;base64",
                                                                   "data:image/webp;base64"};

CoreError refusal(std::string_view text) { return CoreError::invalid(std::string(text)); }

std::span<std::uint8_t> bytes_of(std::string& text) {
  return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
}

// Strict Base64 straight into a string, without a second copy.
std::optional<std::string> decode_base64(std::string_view text) {
  const auto size = common::text::base64_decoded_size(text);
  if (!size) return std::nullopt;
  std::string bytes(*size, '\0');
  if (!common::text::base64_decode_to(text, bytes_of(bytes))) return std::nullopt;
  return bytes;
}

// Whether `text` is strict Base64, read in pieces so that a text too large
// to keep is never decoded whole: every piece but the last holds whole
// quartets without padding, which decode on their own exactly when the
// whole text would.
bool is_strict_base64(std::string_view text) {
  constexpr std::size_t kPiece = 4 * 16'384;
  if (text.size() % 4 != 0) return false;
  std::string scratch;
  while (!text.empty()) {
    const std::string_view piece = text.substr(0, std::min(text.size(), kPiece));
    const bool last = piece.size() == text.size();
    if (!last && piece.find('=') != std::string_view::npos) return false;
    const auto size = common::text::base64_decoded_size(piece);
    if (!size) return false;
    scratch.resize(*size);
    if (!common::text::base64_decode_to(piece, bytes_of(scratch))) return false;
    text.remove_prefix(piece.size());
  }
  return true;
}

// A reply member that is an unsigned integer; 0 for anything else.
std::uint64_t dimension(const bj::value& reply, std::string_view key) {
  const bj::object* members = reply.if_object();
  if (members == nullptr) return 0;
  return common::json::as_u64_id(members->if_contains(key)).value_or(0);
}

bj::object resize_by(std::string_view side, std::uint64_t pixels) {
  bj::object operation;
  operation["type"] = "resize";
  operation[side] = pixels;
  return operation;
}

// The picture's own size, refused when unusable or above 40 megapixels.
struct PictureSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};

Result<PictureSize> usable_size(const bj::value& reply) {
  const PictureSize size{.width = dimension(reply, "width"), .height = dimension(reply, "height")};
  std::uint64_t area = 0;
  if (size.width == 0 || size.height == 0 || __builtin_mul_overflow(size.width, size.height, &area) ||
      area > kImagePixelLimit) {
    return std::unexpected(refusal(kUndecodableImageText));
  }
  return size;
}

// No operation when the longer side fits; else the longer side bounded (a
// square by its width), the helper keeping the proportions.
bj::array conversion_for(const PictureSize& size) {
  bj::array operations;
  if (std::max(size.width, size.height) <= kConvertedSideLimit) return operations;
  operations.emplace_back(resize_by(size.width < size.height ? "height" : "width", kConvertedSideLimit));
  return operations;
}

// A text of the outside, made valid and cut to whole characters.
std::string clipped(std::string_view text, std::size_t units) {
  const std::string valid = common::text::to_valid_utf8_lossy(text);
  return std::string(common::text::truncate_utf16(valid, units));
}

bj::object first_record(std::string id, std::string_view name, std::string_view chat_id, std::string_view source,
                        std::string_view bytes, const PictureSize& size) {
  bj::object record;
  record["id"] = std::move(id);
  record["name"] = clipped(name.empty() ? std::string_view("Image") : name, kImageNameUnits);
  record["chatId"] = chat_id;
  record["source"] = clipped(source, kImageSourceUnits);
  record["sha256"] = common::crypto::sha256_hex(bytes);
  record["width"] = size.width;
  record["height"] = size.height;
  record["at"] = common::text::now_rfc3339();
  record["ocrStatus"] = "pending";
  record["descriptionStatus"] = "pending";
  record["description"] = "";
  record["ocrText"] = "";
  record["notes"] = bj::array();
  return record;
}

// Removes what an unfinished import wrote, the record first, so that no
// record is ever left naming a file that is gone. Best effort: the import
// answers its own failure whatever the removal met.
async::Task<void> remove_written(std::shared_ptr<ImageStore> store, std::vector<std::string> names) {
  std::reverse(names.begin(), names.end());
  for (std::string& name : names) {
    auto removed = co_await remove_image_file(store, std::move(name));
    (void)removed;
  }
}

// Writes <id>.original, <id>.png and then the record, naming in `written`
// each file that may now be there; stops at the scope between them. The
// pictures are new names (an existing one is refused), the record replaces.
async::Task<Status> store_files(std::shared_ptr<ImageStore> store, std::string id, std::string original,
                                std::string png, bj::object record, async::CancellationToken scope,
                                std::vector<std::string>& written) {
  std::string original_name = id + ".original";
  auto original_stored = co_await write_image_file(store, original_name, std::move(original), false);
  if (!original_stored) co_return original_stored;
  written.push_back(std::move(original_name));
  if (auto live = async::ensure_not_cancelled(scope); !live) co_return live;

  std::string png_name = id + ".png";
  auto png_stored = co_await write_image_file(store, png_name, std::move(png), false);
  if (!png_stored) co_return png_stored;
  written.push_back(std::move(png_name));
  if (auto live = async::ensure_not_cancelled(scope); !live) co_return live;

  // Named before the save: one that failed after its rename leaves the record.
  written.push_back(id + ".json");
  auto recorded = co_await save_image_record(store, std::move(record));
  if (recorded) written.pop_back();
  co_return recorded;
}

}  // namespace import_steps

Result<std::string> decode_image_data_url(std::string_view data_url) {
  using namespace import_steps;
  const std::size_t comma = data_url.find(',');
  if (comma == std::string_view::npos) return std::unexpected(refusal(kUnsupportedImageText));
  const std::string_view prefix = data_url.substr(0, comma);
  const std::string_view text = data_url.substr(comma + 1);
  const bool known =
      std::find(kImageDataUrlPrefixes.begin(), kImageDataUrlPrefixes.end(), prefix) != kImageDataUrlPrefixes.end();
  if (!known || text.size() > kImageDataUrlTextLimit) return std::unexpected(refusal(kChooseImageText));
  auto bytes = decode_base64(text);
  if (!bytes) return std::unexpected(refusal(kInvalidImageDataText));
  return std::move(*bytes);
}

async::Task<Result<bj::object>> import_image(std::shared_ptr<ImageStore> store, std::string bytes, std::string name,
                                             std::string source, std::string chat_id, async::CancellationToken scope) {
  using namespace import_steps;
  if (auto live = async::ensure_not_cancelled(scope); !live) co_return std::unexpected(std::move(live.error()));
  if (bytes.empty() || bytes.size() > kImageBytesLimit) co_return std::unexpected(refusal(kChooseImageText));
  if (chat_id.empty() || chat_id.size() > kChatIdBytesLimit) {
    co_return std::unexpected(common::new_user_error(std::string(kOpenChatFirstText)));
  }
  std::string picture = common::text::base64_encode(std::string_view(bytes));

  // Measure.
  bj::value size_request = {{"data", picture}, {"mode", "size"}};
  auto size_reply = co_await store->helper()(std::move(size_request), scope);
  if (!size_reply) co_return std::unexpected(std::move(size_reply.error()));
  const auto size = usable_size(*size_reply);
  if (!size) co_return std::unexpected(size.error());

  // Convert to a PNG of bounded size.
  bj::value convert_request = {{"data", std::move(picture)}, {"operations", conversion_for(*size)}};
  auto convert_reply = co_await store->helper()(std::move(convert_request), scope);
  if (!convert_reply) co_return std::unexpected(std::move(convert_reply.error()));
  bj::object* converted = convert_reply->if_object();
  bj::value* png_member = converted ? converted->if_contains("data") : nullptr;
  bj::string* png_text = png_member ? png_member->if_string() : nullptr;
  if (png_text == nullptr) co_return std::unexpected(refusal(kConversionFailedText));
  const auto png_size = common::text::base64_decoded_size(*png_text);
  if (!png_size || *png_size > kConvertedPngLimit) {
    const bool valid = png_size && is_strict_base64(*png_text);
    co_return std::unexpected(valid ? common::new_user_error(std::string(kConversionTooLargeText))
                                    : refusal(kConversionInvalidDataText));
  }
  auto png = decode_base64(*png_text);
  if (!png) co_return std::unexpected(refusal(kConversionInvalidDataText));

  // The thumbnail, from the converted PNG's text as it came.
  const auto converted_width = common::json::as_u64_id(converted->if_contains("width"));
  const std::uint64_t thumbnail_width = std::min(converted_width.value_or(size->width), kThumbnailWidthLimit);
  bj::array thumbnail_operations;
  thumbnail_operations.emplace_back(resize_by("width", thumbnail_width));
  bj::value thumbnail_request = {{"data", std::move(*png_text)}, {"operations", std::move(thumbnail_operations)}};
  auto thumbnail_reply = co_await store->helper()(std::move(thumbnail_request), scope);
  if (!thumbnail_reply) co_return std::unexpected(std::move(thumbnail_reply.error()));
  const bj::object* thumbnail = thumbnail_reply->if_object();
  const auto preview = thumbnail ? common::json::string_member(*thumbnail, "data") : std::nullopt;
  if (!preview || preview->size() >= kThumbnailTextLimit) co_return std::unexpected(refusal(kThumbnailUnavailableText));

  std::string id = common::text::new_uuid_v4();
  bj::object record = first_record(id, name, chat_id, source, bytes, *size);

  if (auto live = async::ensure_not_cancelled(scope); !live) co_return std::unexpected(std::move(live.error()));

  std::vector<std::string> written;
  auto stored = co_await store_files(store, std::move(id), std::move(bytes), std::move(*png), record, scope, written);
  if (!stored) {
    co_await remove_written(store, std::move(written));
    co_return std::unexpected(std::move(stored.error()));
  }

  // The image is stored; a stop now still fails the import.
  if (auto live = async::ensure_not_cancelled(scope); !live) co_return std::unexpected(std::move(live.error()));
  record["preview"] = std::string(kPngDataUrlPrefix) + std::string(*preview);
  co_return record;
}

}  // namespace brackmoor::media
