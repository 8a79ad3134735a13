#include "engine/native_helpers/image_operations.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brackmoor::engine::native_helpers_unit {

namespace profile_picture_steps {

namespace bj = boost::json;
using common::CoreError;

constexpr std::array<std::string_view, 4> kProfilePictureHeaders{
    "data:image/png;base64", "data:image/jpg;base64", "data:image/jpeg;base64", "data:image/webp;base64"};
constexpr std::int64_t kProfilePictureSide = 128;

/// A reply's dimension: a JSON integer that is zero or more; a fraction, a
/// negative number, another kind or a missing key does not count.
std::optional<std::int64_t> reply_dimension(const bj::value& reply, std::string_view key) {
  const bj::object* object = reply.if_object();
  if (object == nullptr) return std::nullopt;
  const bj::value* value = object->if_contains(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_uint64()) {
    const auto number = value->get_uint64();
    if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (value->is_int64() && value->get_int64() >= 0) return value->get_int64();
  return std::nullopt;
}

bj::value size_query(std::string_view payload) {
  bj::object request;
  request["data"] = payload;
  request["mode"] = "size";
  return request;
}

/// Crop the centred square (offsets rounded down), then scale it to 128 by 128.
bj::value square_conversion(std::string_view payload, std::int64_t width, std::int64_t height) {
  const std::int64_t side = std::min(width, height);
  bj::object crop;
  crop["type"] = "crop";
  crop["x"] = (width - side) / 2;
  crop["y"] = (height - side) / 2;
  crop["width"] = side;
  crop["height"] = side;
  bj::object resize;
  resize["type"] = "resize";
  resize["width"] = kProfilePictureSide;
  resize["height"] = kProfilePictureSide;
  bj::object request;
  request["data"] = payload;
  request["operations"] = bj::array{std::move(crop), std::move(resize)};
  return request;
}

}  // namespace profile_picture_steps

common::async::Task<common::Result<boost::json::value>> run_image_helper(NativeHelpersHandle helpers,
                                                                         boost::json::value request,
                                                                         core::CancelHandle scope) {
  co_return co_await run_native_helper(std::move(helpers), HelperMode::ImageOperation, std::move(request),
                                       std::move(scope));
}

common::async::Task<common::Result<std::string>> prepare_profile_picture(NativeHelpersHandle helpers,
                                                                         std::string data_url,
                                                                         core::CancelHandle scope) {
  namespace steps = profile_picture_steps;
  using common::CoreError;
  const std::string_view text = data_url;
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) co_return std::unexpected(CoreError::invalid(kChooseValidPictureText));
  const std::string_view header = text.substr(0, comma);
  const std::string_view payload = text.substr(comma + 1);
  const bool known = std::find(steps::kProfilePictureHeaders.begin(), steps::kProfilePictureHeaders.end(), header) !=
                     steps::kProfilePictureHeaders.end();
  if (!known || payload.size() > kProfilePicturePayloadLimit) {
    co_return std::unexpected(CoreError::invalid(kPictureTypeOrSizeText));
  }

  auto measured = co_await run_image_helper(helpers, steps::size_query(payload), scope);
  if (!measured) co_return std::unexpected(std::move(measured.error()));
  const auto width = steps::reply_dimension(*measured, "width");
  const auto height = steps::reply_dimension(*measured, "height");
  if (!width || !height || std::min(*width, *height) == 0) {
    co_return std::unexpected(CoreError::invalid(kInvalidPictureText));
  }

  auto converted = co_await run_image_helper(helpers, steps::square_conversion(payload, *width, *height), scope);
  if (!converted) co_return std::unexpected(std::move(converted.error()));
  const boost::json::object* reply = converted->if_object();
  const boost::json::value* data = reply != nullptr ? reply->if_contains("data") : nullptr;
  if (data == nullptr || !data->is_string()) co_return std::unexpected(CoreError::invalid(kNoImageReturnedText));
  std::string prepared = kPngDataUrlPrefix;
  prepared += std::string_view(data->get_string());
  co_return prepared;
}

}  // namespace brackmoor::engine::native_helpers_unit
