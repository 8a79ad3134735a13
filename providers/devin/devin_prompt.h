// The prompt a Devin turn sends: the instructions, then each message of the
// conversation as a text block followed by its images.
#pragma once

#include "providers/native/native_records.h"

#include <boost/json/array.hpp>

#include <string_view>
#include <vector>

namespace brackmoor::providers {

/// The prompt's content blocks: {"type": "text", "text": the instructions
/// under their heading}, then per message {"type": "text", "text": role ":"
/// LF content} and one {"type": "image", "mimeType", "data"} per image given
/// as "data:" type ";base64," payload; other image texts are left out.
boost::json::array build_devin_prompt(std::string_view system_text, const std::vector<NativeMessage>& messages);

}  // namespace brackmoor::providers
