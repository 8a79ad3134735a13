// Image work done by the shell's image helper mode: the shared entry that
// chat image imports and profile pictures use, and the profile picture made
// square and 128 by 128.
#pragma once

#include "engine/native_helpers/native_helpers.h"

#include <string>

namespace brackmoor::engine::native_helpers_unit {

inline constexpr const char* kChooseValidPictureText = "Choose a valid profile picture.";
inline constexpr const char* kPictureTypeOrSizeText = "Use a PNG, JPEG or WebP profile picture under 15 MB.";
inline constexpr const char* kInvalidPictureText = "Invalid profile picture.";
inline constexpr const char* kNoImageReturnedText = "Native image helper returned no image.";
/// The header of every prepared profile picture.
inline constexpr const char* kPngDataUrlPrefix = "data:image/png;base64,";
/// The longest Base64 payload a profile picture may carry.
inline constexpr std::size_t kProfilePicturePayloadLimit = 20'000'000;

/// One image request through the helper's image mode; the runner's failures
/// come back unchanged.
common::async::Task<common::Result<boost::json::value>> run_image_helper(NativeHelpersHandle helpers,
                                                                         boost::json::value request,
                                                                         core::CancelHandle scope);

/// Turns a PNG, JPEG or WebP data URL into a centred square PNG of 128 by 128
/// pixels, as a "data:image/png;base64," text. The engine only checks the
/// header and the payload's length; the helper decodes the picture.
common::async::Task<common::Result<std::string>> prepare_profile_picture(NativeHelpersHandle helpers,
                                                                         std::string data_url,
                                                                         core::CancelHandle scope);

}  // namespace brackmoor::engine::native_helpers_unit
