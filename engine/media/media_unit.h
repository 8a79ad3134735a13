// Media as a unit: the media service (chat images, text attachments
// and their text recognition), the images role over it, and the host
// actions through which the desktop attaches pictures and texts.
#pragma once

#include "engine/unit/unit_context.h"

namespace brackmoor::engine::media_unit {

/// The folder of the packaged text recognition, inside the runtime folder.
inline constexpr const char* kOcrResourceFolder = "host/ocr";

/// The media registration.
Task<Result<core::Unit>> open_media_unit(const UnitContext& context);

}  // namespace brackmoor::engine::media_unit
