// The reply to a window's request for a saved image: the image named by the
// asset URL, read from the saved-changes store and sent as Base64.
#pragma once

#include "common/errors/core_error.h"

#include <boost/json/object.hpp>

#include <filesystem>
#include <string_view>

namespace brackmoor::core {

/// The web view's form of a saved-image address: scheme and store name make
/// up the host. The front end builds its image addresses with the same text.
inline constexpr std::string_view kSavedImageAddressPrefix = "http://brackmoor-image.saved/";

/// Reads the saved image that `url` names from the "images" folder of the
/// saved-changes store `store_folder` (not the attachments' own images). `url` is a saved-image address (its prefix is
/// replaced by the saved-image reference prefix, the rest kept unchanged) or
/// already a saved-image reference. The reply is {"status": 200, "mime",
/// "data": Base64 of the bytes}; any failed read is a Storage error with the
/// read's message. Blocking; keeps no state.
common::Result<boost::json::object> read_saved_image_asset(const std::filesystem::path& store_folder,
                                                           std::string_view url);

}  // namespace brackmoor::core
