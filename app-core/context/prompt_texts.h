// Prompt texts the turn loop builds from attachment records: one stored chat
// image, and one cloud file attached to a message.
#pragma once

#include <boost/json/fwd.hpp>

#include <string>

namespace brackmoor::core {

namespace bj = boost::json;

/// The prompt text of one image record: its identity, the visual
/// description, the recognised text and any extraction notes. Every missing
/// member has its fallback.
std::string image_record_text(const bj::value& record);

/// "name: id" and how the model reaches the cloud file: an editable local
/// path, or a temporary read-only reference.
std::string cloud_reference_line(const bj::value& attachment);

}  // namespace brackmoor::core
